// Any text offered as a device profile (a hand-written --device file) is
// either a profile or refused with FormatException naming what is wrong;
// nothing else escapes, and no file is read while parsing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "host/device_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    host::DeviceProfile profile = host::DeviceProfile::Parse(text, "/nonexistent-fuzz-base");
    if (profile.screen.width <= 0 || profile.screen.height <= 0) std::abort();
  } catch (const common::FormatException& e) {
    if (std::string(e.what()).empty()) std::abort();
  }
  return 0;
}
