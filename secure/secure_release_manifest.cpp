#include "secure/secure_release_manifest.h"

#include <re2/re2.h>
#include <uriparser/Uri.h>

#include <cmath>
#include <optional>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

namespace {

using common::Json;
using Manifest = SecureReleaseManifest;
using ManifestPtr = std::shared_ptr<const SecureReleaseManifest>;

[[noreturn]] void DataError(const char* message) { throw common::InvalidDataException(message); }

// The whole envelope: {"payload":"<base64>","signature":"<base64>"} with
// white space allowed around every brace, colon and comma and nothing else.
// RE2 matches in linear time, so a hostile envelope of the maximum size
// costs one pass.
const RE2& EnvelopePattern() {
  // Compiled once, on first use, and shared by later calls. Latin1 makes each byte one character,
  // so a byte above 127 simply fails to match instead of raising a UTF-8 question here.
  static const RE2 pattern(
      R"re(\A[\t\n\v\f\r ]*\{[\t\n\v\f\r ]*"payload"[\t\n\v\f\r ]*:[\t\n\v\f\r ]*)re"
      R"re("([A-Za-z0-9+/=]+)"[\t\n\v\f\r ]*,[\t\n\v\f\r ]*"signature"[\t\n\v\f\r ]*:)re"
      R"re([\t\n\v\f\r ]*"([A-Za-z0-9+/=]+)"[\t\n\v\f\r ]*\}[\t\n\v\f\r ]*\z)re",
      RE2::Latin1);
  return pattern;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Three runs of ASCII decimal digits joined by dots, nothing around them.
bool IsVersionText(std::string_view v) {
  int runs = 0;
  size_t i = 0;
  for (;;) {
    size_t from = i;
    while (i < v.size() && IsAsciiDigit(v[i])) ++i;
    if (i == from) return false;
    if (++runs == 3) return i == v.size();
    if (i == v.size() || v[i] != '.') return false;
    ++i;
  }
}

bool IsSha256Text(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v) {
    // Upper-case digits fail, which leaves one spelling per digest, the same one
    // SecureReleaseCrypto::Hash returns.
    if (!IsAsciiDigit(c) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// An absent or null string is none (empty here, which every rule rejects);
// a value of another JSON type is a type error.
std::string_view OptionalString(const Json* v) {
  if (v == nullptr || v->IsNull()) return {};
  return v->AsString();
}

// An absent or null number is 0; integers convert as they are, doubles when
// they hold an integral value within 64 bits; anything else does not convert.
// A value that is not a number is a type error.
std::optional<int64_t> WholeNumber(const Json* v) {
  if (v == nullptr || v->IsNull()) return 0;
  if (v->IsInteger()) return v->AsInt64();
  double d = v->AsDouble();
  // The range is tested before the cast, which would be undefined outside it. The upper bound is
  // exclusive because 2^63 is itself a double but one too large for int64_t. So 2.0 gives 2, while
  // 2.5 and 1e19 give none.
  if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
      d < 9223372036854775808.0) {
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool IsSecureChannelUrl(std::string_view text) {
  UriUriA uri;
  const char* error = nullptr;
  if (text.empty() ||
      uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS) {
    return false;
  }
  // A component that the URL lacks has a null start and becomes an empty view; the end pointer is
  // one past the last character.
  auto range = [](const UriTextRangeA& r) {
    return r.first == nullptr
               ? std::string_view()
               : std::string_view(r.first, static_cast<size_t>(r.afterLast - r.first));
  };
  std::string_view scheme = range(uri.scheme);
  bool https = scheme.size() == 5;
  for (size_t i = 0; https && i < 5; ++i) {
    // Setting bit 0x20 folds ASCII capitals to lower case ('H' 0x48 becomes 0x68), so "HTTPS" is
    // accepted too.
    https = (scheme[i] | 0x20) == "https"[i];
  }
  // An https URI without a host cannot name a server (RFC 9110, 4.2.2).
  bool ok = https && !range(uri.hostText).empty() && range(uri.userInfo).empty() &&
            range(uri.query).empty() && range(uri.fragment).empty();
  // uriparser allocates the list of path segments, so it is released whether the URL is accepted
  // or not.
  uriFreeUriMembersA(&uri);
  return ok;
}

}  // namespace

ManifestPtr SecureReleaseManifest::Parse(std::string_view envelope, std::string_view platform,
                                         std::span<const uint8_t> modulus,
                                         std::span<const uint8_t> exponent) {
  // UTF-8 text never has fewer bytes than UTF-16 units, so the units are counted only when the
  // byte count is already over the limit.
  if (envelope.size() > MaxEnvelopeLength && common::Utf16Length(envelope) > MaxEnvelopeLength) {
    DataError("Manifest envelope too large");
  }
  // Both captures point into the envelope and copy nothing; the base64 text is decoded straight
  // from there.
  re2::StringPiece payload_text;
  re2::StringPiece signature_text;
  if (!RE2::FullMatch(re2::StringPiece(envelope.data(), envelope.size()), EnvelopePattern(),
                      &payload_text, &signature_text) ||
      signature_text.size() > MaxSignatureLength) {
    DataError("Invalid signed envelope");
  }
  const common::Bytes payload =
      common::Base64Decode(std::string_view(payload_text.data(), payload_text.size()));
  const common::Bytes signature =
      common::Base64Decode(std::string_view(signature_text.data(), signature_text.size()));

  SecureReleaseCrypto::Verify(payload, signature, modulus, exponent);

  const std::string_view payload_utf8 = common::AsText(payload);
  if (!common::IsValidUtf8(payload_utf8)) {
    throw common::FormatException("Manifest payload is not valid UTF-8");
  }
  const Json document = Json::Parse(payload_utf8);
  // A fractional format gives none, which also compares unequal to 1, so it is rejected here along
  // with a missing one.
  if (!document.IsObject() || WholeNumber(document.Find("format")) != 1) {
    DataError("Wrong release platform/format");
  }
  // The test for an empty argument matters: without it a payload with no platform would equal an
  // empty platform word.
  if (OptionalString(document.Find("platform")) != platform || platform.empty()) {
    DataError("Wrong release platform/format");
  }
  const std::optional<int64_t> sequence = WholeNumber(document.Find("sequence"));
  if (!sequence || *sequence < 1 || *sequence > MaxSequence) DataError("Invalid release sequence");
  const std::string_view channel_url = OptionalString(document.Find("channel_url"));
  if (!IsSecureChannelUrl(channel_url)) DataError("Invalid secure channel URL");
  const Json* init = document.Find("init");
  if (init == nullptr || !init->IsObject()) DataError("Missing platform configuration");
  // Only the section for this platform must be present, although InitJson keeps the whole init
  // object.
  const Json* platform_init = init->Find(platform);
  if (platform_init == nullptr || !platform_init->IsObject()) {
    DataError("Missing platform configuration");
  }

  auto manifest = std::make_shared<SecureReleaseManifest>();
  manifest->Platform = std::string(platform);
  manifest->Sequence = *sequence;
  manifest->ChannelUrl = std::string(channel_url.substr(0, channel_url.find_last_not_of('/') + 1));
  manifest->InitJson = init->Write();
  manifest->Envelope = std::string(envelope);
  // Taken over the decoded payload, so two envelopes that differ only in white space still count
  // as the same release in SelectNewer.
  manifest->PayloadHash = SecureReleaseCrypto::Hash(payload);

  const Json* modules = document.Find("modules");
  if (modules == nullptr || !modules->IsArray() || modules->AsArray().empty() ||
      modules->AsArray().size() > MaxModules) {
    DataError("Invalid module list");
  }
  const std::string url_prefix = std::string(platform) + "/";
  for (const Json& entry : modules->AsArray()) {
    Module module;
    // An absent path arrives as an empty string, which SafePath rejects.
    module.Path = SecureReleaseCrypto::SafePath(OptionalString(entry.Find("path")));
    module.Version = std::string(OptionalString(entry.Find("version")));
    module.Url = SecureReleaseCrypto::SafePath(OptionalString(entry.Find("url")));
    module.Sha256 = std::string(OptionalString(entry.Find("sha256")));
    const std::optional<int64_t> size = WholeNumber(entry.Find("size"));
    if (!module.Path.starts_with("base/") && !module.Path.starts_with("extend/")) {
      DataError("Invalid module family");
    }
    if (!module.Url.starts_with(url_prefix) || !IsVersionText(module.Version) ||
        !IsSha256Text(module.Sha256) || !size || *size < SecureReleaseCrypto::MinPackageSize ||
        *size > SecureReleaseCrypto::MaxPackageSize) {
      DataError("Invalid module metadata");
    }
    // The range test above keeps the value at or below 201326592, so narrowing loses nothing.
    module.Size = static_cast<int32_t>(*size);
    // Copied first because the module is moved into the map, while the path is still needed for
    // the error message and for ModuleOrder.
    std::string path = module.Path;
    // emplace leaves an existing entry alone and reports false, so a repeated path stops the parse
    // rather than replacing the earlier module.
    if (!manifest->Modules.emplace(path, std::move(module)).second) {
      throw common::ArgumentException("Duplicate module path: " + path);
    }
    manifest->ModuleOrder.push_back(std::move(path));
  }
  if (!manifest->Modules.contains("base/base_script")) DataError("Missing startup scripts");
  return manifest;
}

bool SecureReleaseManifest::SignedWithKey(std::string_view envelope,
                                          std::span<const uint8_t> modulus,
                                          std::span<const uint8_t> exponent) {
  re2::StringPiece payload_text;
  re2::StringPiece signature_text;
  if (envelope.size() > 3 * MaxEnvelopeLength ||
      !RE2::FullMatch(re2::StringPiece(envelope.data(), envelope.size()), EnvelopePattern(),
                      &payload_text, &signature_text) ||
      signature_text.size() > MaxSignatureLength) {
    return false;
  }
  try {
    const common::Bytes signature =
        common::Base64Decode(std::string_view(signature_text.data(), signature_text.size()));
    return SecureReleaseCrypto::MadeWithKey(signature, modulus, exponent);
  } catch (const std::exception&) {
    return false;
  }
}

ManifestPtr SecureReleaseManifest::SelectNewer(const ManifestPtr& current,
                                               const ManifestPtr& candidate) {
  if (!current || !candidate) throw common::ArgumentNullException("manifest");
  // With current at sequence 7, a candidate at 8 is returned, and so is one at 7 with the same
  // hash, which lets the same release be fetched again. A different payload at 7, or anything at
  // 6, throws.
  if (candidate->Platform == current->Platform && candidate->ChannelUrl == current->ChannelUrl &&
      (candidate->Sequence > current->Sequence ||
       (candidate->Sequence == current->Sequence &&
        candidate->PayloadHash == current->PayloadHash))) {
    return candidate;
  }
  throw common::CryptographicException("Release replay/conflict rejected");
}

ManifestPtr SecureReleaseManifest::SelectRemote(const ManifestPtr& factory,
                                                const ManifestPtr& current,
                                                const ManifestPtr& candidate) {
  if (!factory || !current || !candidate) throw common::ArgumentNullException("manifest");
  // Tested before the sequence, so a candidate from another channel is an error even when it is
  // also old.
  if (candidate->Platform != factory->Platform || candidate->ChannelUrl != factory->ChannelUrl) {
    throw common::CryptographicException("Release channel rejected");
  }
  // With factory 10 and current 12, candidate 9 quietly yields current, but candidate 11 reaches
  // SelectNewer and throws.
  if (candidate->Sequence < factory->Sequence) return current;
  return SelectNewer(current, candidate);
}

}  // namespace roomshell
