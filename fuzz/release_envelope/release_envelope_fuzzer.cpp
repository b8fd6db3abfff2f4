// Any text offered as a signed manifest envelope is either adopted as a
// complete record or refused with one of the parser's own errors; nothing
// behind the signature is looked at unless it verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "fuzz/fuzz_support.h"
#include "secure/secure_release_manifest.h"

namespace roomshell {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view envelope(reinterpret_cast<const char*>(data), size);
  try {
    auto manifest = SecureReleaseManifest::Parse(envelope, "Android", fuzz::SignerModulus(),
                                                 fuzz::SignerExponent());
    // Only an envelope signed by this process's key can get here.
    if (manifest->Envelope != envelope) std::abort();
  } catch (const common::Exception&) {
  }
  return 0;
}

}  // namespace roomshell
