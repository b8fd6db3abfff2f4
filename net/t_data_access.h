// The typed-get rule shared by TObject and TArray, applied to the wrapper
// found at a key or index (nullptr when there is none). Internal to net/.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/errors.h"
#include "net/t_data_wrapper.h"

namespace nimbra::client::tdata_access {

[[noreturn]] void ThrowCast(const TDataWrapper& found, TDataType wanted, const std::string& where);

// A value kind: absent gives T{}; anything but a held T throws.
template <typename T>
T Value(const TDataWrapper* found, TDataType wanted, const auto& describeWhere) {
  if (found == nullptr) return T{};
  if (const T* v = std::get_if<T>(&found->getObject())) return *v;
  ThrowCast(*found, wanted, describeWhere());
}

// A reference kind held as R in the wrapper and handed out as Out (an
// optional copy of a text or byte array, or the shared pointer itself):
// absent or no value gives Out{}; a value of another kind throws.
template <typename R, typename Out>
Out Reference(const TDataWrapper* found, TDataType wanted, const auto& describeWhere) {
  if (found == nullptr || !found->hasValue()) return Out{};
  if (const R* v = std::get_if<R>(&found->getObject())) return Out(*v);
  ThrowCast(*found, wanted, describeWhere());
}

}  // namespace nimbra::client::tdata_access
