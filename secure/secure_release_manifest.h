// A signed release manifest: the immutable record of one release (platform,
// sequence number, channel, start-up configuration and module packages) and
// the two rules that decide which of several manifests the client may adopt.
//
// Parse trusts no field before the RSA signature over the exact payload
// bytes has verified, and then checks every field; it either returns a
// complete record or throws (InvalidDataException / CryptographicException
// with the fixed messages below, InvalidCastException for a value of the
// wrong JSON type, FormatException for bad base64, UTF-8 or JSON).
// The selection rules never let the client move to another platform or
// channel than the factory manifest names, go back to a lower sequence
// number, or accept two payloads under one sequence number.
//
// Records are shared as std::shared_ptr<const SecureReleaseManifest>.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roomshell {

class SecureReleaseManifest {
 public:
  class Module {
   public:
    std::string Path;     // "base/..." or "extend/...", a safe relative path
    std::string Version;  // three dot-separated decimal numbers
    std::string Url;      // platform word + "/" + ..., relative to ChannelUrl
    std::string Sha256;   // of the encrypted package, lower-case hex
    int32_t Size = 0;     // of the encrypted package, 80 to 201326592
  };

  static constexpr size_t MaxEnvelopeLength = 6291456;      // UTF-16 code units
  static constexpr size_t MaxSignatureLength = 2048;        // base64 characters
  static constexpr int64_t MaxSequence = 9007199254740991;  // 2^53 - 1
  static constexpr size_t MaxModules = 256;

  int64_t Sequence = 0;
  std::string Platform;
  std::string ChannelUrl;   // without trailing "/"
  std::string InitJson;     // the whole init object as compact JSON
  std::string Envelope;     // as received, to be stored again byte for byte
  std::string PayloadHash;  // SHA-256 of the payload bytes, lower-case hex
  std::map<std::string, Module, std::less<>> Modules;
  // The keys of Modules in the payload's order, which is the order start-up
  // prepares them in (the map itself is sorted by path).
  std::vector<std::string> ModuleOrder;

  // Numbers in the payload convert when they are integers, or doubles with
  // an integral value; an absent or null number counts as 0. Any other number
  // fails the field's own rule.
  static std::shared_ptr<const SecureReleaseManifest> Parse(std::string_view envelope,
                                                            std::string_view platform,
                                                            std::span<const uint8_t> modulus,
                                                            std::span<const uint8_t> exponent);

  // For a developer's log when Parse rejected the signature of `envelope`:
  // true when its signature was made with this key (so the payload changed
  // after signing), false when another key made it. Never throws.
  static bool SignedWithKey(std::string_view envelope, std::span<const uint8_t> modulus,
                            std::span<const uint8_t> exponent);

  // `candidate` when it may replace `current` (same platform and channel, and
  // a higher sequence or the same sequence with the same payload); otherwise
  // CryptographicException "Release replay/conflict rejected".
  static std::shared_ptr<const SecureReleaseManifest> SelectNewer(
      const std::shared_ptr<const SecureReleaseManifest>& current,
      const std::shared_ptr<const SecureReleaseManifest>& candidate);

  // What a freshly fetched `candidate` means: "Release channel rejected" when
  // it leaves the factory's platform or channel; `current` unchanged when it
  // is older than the factory manifest; else SelectNewer(current, candidate).
  static std::shared_ptr<const SecureReleaseManifest> SelectRemote(
      const std::shared_ptr<const SecureReleaseManifest>& factory,
      const std::shared_ptr<const SecureReleaseManifest>& current,
      const std::shared_ptr<const SecureReleaseManifest>& candidate);
};

}  // namespace roomshell
