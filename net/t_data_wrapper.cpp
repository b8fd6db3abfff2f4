/*
 * Constructs typed values and renders values, tags and failed typed gets as text. The constructor
 * settles null containers into no value, which lets the text conversion here, and the serializer's
 * encoders, follow the shared pointers unchecked. Printing a container goes through its JSON form,
 * so the cost grows with the nested tree.
 */
#include "net/t_data_wrapper.h"

#include <charconv>
#include <utility>

#include "net/t_array.h"
#include "net/t_data_access.h"
#include "net/t_object.h"

namespace nimbra::client {
namespace {

template <typename F>
std::string ShortestText(F value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // std::to_chars writes no terminating zero, so the text is cut at the returned end.
  return std::string(text, result.ptr);
}

}  // namespace

std::string TDataTypeName(TDataType type) {
  static constexpr const char* kNames[] = {"NULL",   "BOOL",       "BYTE",   "SHORT",
                                           "INT",    "LONG",       "FLOAT",  "DOUBLE",
                                           "STRING", "BYTE_ARRAY", "TARRAY", "TOBJECT"};
  const auto code = static_cast<uint8_t>(type);
  // Guards the table index: 11 gives "TOBJECT", while 12 would lie past the end and gives "12".
  if (IsDefinedTDataType(code)) return kNames[code];
  return std::to_string(code);
}

TDataWrapper::TDataWrapper(TDataType typeId_, TDataValue data_)
    : data(std::move(data_)), typeId(typeId_) {
  // A null array or object is no value, like a null text.
  const bool nullArray = std::holds_alternative<std::shared_ptr<ITArray>>(data) &&
                         std::get<std::shared_ptr<ITArray>>(data) == nullptr;
  const bool nullObject = std::holds_alternative<std::shared_ptr<ITObject>>(data) &&
                          std::get<std::shared_ptr<ITObject>>(data) == nullptr;
  // The tag is left alone, so a null array under TARRAY stays a TARRAY wrapper, with hasValue()
  // false.
  if (nullArray || nullObject) data = std::monostate{};
}

std::string TDataWrapper::ToString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(uint8_t v) const { return std::to_string(v); }
    std::string operator()(int16_t v) const { return std::to_string(v); }
    std::string operator()(int32_t v) const { return std::to_string(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(float v) const { return ShortestText(v); }
    std::string operator()(double v) const { return ShortestText(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const common::Bytes& v) const {
      return "byte[" + std::to_string(v.size()) + "]";
    }
    std::string operator()(const std::shared_ptr<ITArray>& v) const { return v->toJson(); }
    std::string operator()(const std::shared_ptr<ITObject>& v) const { return v->toJson(); }
  };
  // Dispatches on the held alternative; the tag plays no part in the text.
  return std::visit(Visitor{}, data);
}

namespace tdata_access {

// Names the held kind by its tag, so asking an INT element for a STRING ends in "holds INT, not
// STRING".
void ThrowCast(const TDataWrapper& found, TDataType wanted, const std::string& where) {
  const std::string held =
      found.hasValue() ? TDataTypeName(found.getTypeId()) : std::string("no value");
  throw common::InvalidCastException("Specified cast is not valid: " + where + " holds " + held +
                                     ", not " + TDataTypeName(wanted));
}

}  // namespace tdata_access
}  // namespace nimbra::client
