// A pack table either indexes into entries that are safe, unique, in order
// and inside the pack's window, or fails with the reader's own error. The
// first two bytes choose a window inside the input, as a nested pack is
// indexed in place; nested "lua_pack" entries are indexed the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

namespace {

void IndexWindow(std::span<const uint8_t> bytes, int32_t start, int32_t length, int depth) {
  std::vector<SecureReleaseCrypto::Entry> entries;
  try {
    entries = SecureReleaseCrypto::Index(bytes, start, length);
  } catch (const common::Exception&) {
    return;
  }
  const int64_t end =
      length < 0 ? static_cast<int64_t>(bytes.size()) : static_cast<int64_t>(start) + length;
  int64_t cursor = start + 4;
  std::set<std::string> names;
  for (const SecureReleaseCrypto::Entry& e : entries) {
    SecureReleaseCrypto::CheckSafePath(e.Name);
    if (!names.insert(e.Name).second) std::abort();
    if (e.Offset < cursor || e.Length < 0 || int64_t{e.Offset} + e.Length > end) std::abort();
    cursor = int64_t{e.Offset} + e.Length;
    if (e.Name == "lua_pack" && depth < 2) IndexWindow(bytes, e.Offset, e.Length, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> bytes(data + 2, size - 2);
  // Whole input, or a window: start from the first byte, length from the
  // second (0xff: to the end).
  const int32_t start = data[0] % 16 == 0 ? 0 : data[0] % 32;
  const int32_t length = data[1] == 0xff ? -1
                         : data[1] == 0  ? static_cast<int32_t>(bytes.size()) - start
                                         : data[1];
  IndexWindow(bytes, start, length, 0);
  return 0;
}

}  // namespace roomshell
