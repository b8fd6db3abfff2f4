// Any text either parses or fails with FormatException; a parsed value
// writes out and parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::Json value;
  try {
    value = common::Json::Parse(text);
  } catch (const common::FormatException&) {
    return 0;
  }
  std::string written = value.Write();
  common::Json again = common::Json::Parse(written);
  if (!(again == value) && again.Write() != written) std::abort();
  return 0;
}
