// Any payload, correctly signed, is either a complete manifest that keeps
// every field rule or refused with one of the parser's own errors. A parsed
// manifest may replace itself (same sequence, same payload) and nothing
// else of the same sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/errors.h"
#include "fuzz/fuzz_support.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"

namespace roomshell {

namespace {

void CheckRecord(const SecureReleaseManifest& m) {
  if (m.Platform != "Android" || m.Sequence < 1 || m.Sequence > SecureReleaseManifest::MaxSequence)
    std::abort();
  if (m.ChannelUrl.empty() || m.ChannelUrl.back() == '/') std::abort();
  if (m.Modules.empty() || m.Modules.size() > SecureReleaseManifest::MaxModules ||
      m.ModuleOrder.size() != m.Modules.size() || !m.Modules.contains("base/base_script")) {
    std::abort();
  }
  for (const std::string& path : m.ModuleOrder) {
    const SecureReleaseManifest::Module& module = m.Modules.at(path);
    SecureReleaseCrypto::CheckSafePath(module.Path);
    SecureReleaseCrypto::CheckSafePath(module.Url);
    if (module.Path != path || !module.Url.starts_with("Android/") || module.Sha256.size() != 64 ||
        module.Size < SecureReleaseCrypto::MinPackageSize ||
        module.Size > SecureReleaseCrypto::MaxPackageSize) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::Bytes payload = fuzz::ToBytes(data, size);
  std::string envelope;
  try {
    envelope = fuzz::Signer().Envelope(payload);
  } catch (const common::Exception&) {
    return 0;
  }
  std::shared_ptr<const SecureReleaseManifest> manifest;
  try {
    manifest = SecureReleaseManifest::Parse(envelope, "Android", fuzz::SignerModulus(),
                                            fuzz::SignerExponent());
  } catch (const common::Exception&) {
    return 0;
  }
  CheckRecord(*manifest);
  if (SecureReleaseManifest::SelectNewer(manifest, manifest) != manifest) std::abort();
  auto other = std::make_shared<SecureReleaseManifest>(*manifest);
  other->PayloadHash.assign(64, '0');
  try {
    SecureReleaseManifest::SelectNewer(manifest, other);
    std::abort();  // same sequence, another payload
  } catch (const common::CryptographicException&) {
  }
  return 0;
}

}  // namespace roomshell
