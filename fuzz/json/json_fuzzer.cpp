// Any text either parses or fails with FormatException. A parsed value
// writes out as text that parses back, and from there writing and reading
// is a fixed point: the first read-back may differ from the original only
// where the value model says so (member order is not kept; a whole floating
// value such as 2.5e5 is written "250000" and reads back as an integer).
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
  const common::Json again = common::Json::Parse(value.Write());
  const common::Json third = common::Json::Parse(again.Write());
  if (!(third == again)) std::abort();
  return 0;
}
