#include "startup/apk_upgrade_package.h"

#include <uriparser/Uri.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "secure/sha256_stream.h"

namespace roomshell {

namespace {

using common::Json;

// The text form of a value as the release's configuration tools would print
// it: strings as they are, integers in decimal, and whole doubles below
// 10^15 in plain digits (larger ones print with an exponent, which the digit
// rule then refuses). Anything else has no digit form.
std::optional<std::string> DigitText(const Json* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case Json::Type::String:
      return v->AsString();
    case Json::Type::Int32:
    case Json::Type::Int64:
      return std::to_string(v->AsInt64());
    case Json::Type::Double: {
      double d = v->AsDouble();
      if (std::isfinite(d) && d == std::floor(d) && !std::signbit(d) && d < 1e15) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Digits only (no sign, blank or separator), fitting a signed 64-bit value.
std::optional<int64_t> ParseDigits(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool IsHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string RangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

bool RangePresent(const UriTextRangeA& r) { return r.first != nullptr; }

// The normalised absolute form of an https address without user information
// or fragment, or nothing when `text` is not one.
std::optional<std::string> AbsoluteHttpsUrl(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> guard(&uri, uriFreeUriMembersA);
  if (ToLower(RangeText(uri.scheme)) != "https") return std::nullopt;
  // An "@" or a "#", even with nothing after it, is refused outright.
  if (RangePresent(uri.userInfo) || RangePresent(uri.fragment)) return std::nullopt;
  if (RangeText(uri.hostText).empty() && uri.hostData.ip4 == nullptr &&
      uri.hostData.ip6 == nullptr) {
    return std::nullopt;
  }
  // The default port goes before normalising, while the ranges still point
  // into `text` (afterwards they may be owned by the parser).
  if (RangeText(uri.portText) == "443") uri.portText = {nullptr, nullptr};
  if (uriNormalizeSyntaxA(&uri) != URI_SUCCESS) return std::nullopt;
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) return std::nullopt;
  std::string out(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(out.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) return std::nullopt;
  out.resize(static_cast<size_t>(chars));
  // The absolute form always has a path, at least "/".
  if (uri.pathHead == nullptr && !uri.absolutePath) {
    size_t authority_end = out.find_first_of("?", out.find("//") + 2);
    out.insert(authority_end == std::string::npos ? out.size() : authority_end, 1, '/');
  }
  return out;
}

}  // namespace

bool ApkUpgradePackage::TryParse(const Json* data, std::optional<ApkUpgradePackage>& package,
                                 std::optional<std::string>& error) {
  error = kIncompleteDescription;
  package.reset();
  if (data == nullptr || !data->IsObject()) return false;

  const Json* url = data->Find("url");
  if (url == nullptr || !url->IsString()) return false;
  std::optional<std::string> absolute = AbsoluteHttpsUrl(url->AsString());
  if (!absolute) return false;

  const Json* sha = data->Find("sha256");
  if (sha == nullptr || !sha->IsString() || !IsHexDigest(sha->AsString())) return false;

  std::optional<int64_t> size = ParseDigits(DigitText(data->Find("size")));
  if (!size || *size < 1 || *size > kMaxSize) return false;

  std::optional<int64_t> version = ParseDigits(DigitText(data->Find("version_code")));
  if (!version || *version <= 0) return false;

  ApkUpgradePackage p;
  p.Url = std::move(*absolute);
  p.Sha256 = ToLower(sha->AsString());
  p.Size = *size;
  p.VersionCode = *version;
  package = std::move(p);
  error.reset();
  return true;
}

ApkUpgradePackage::InstallerCheck ApkUpgradePackage::CheckInstalled(
    const Json& platform, const std::function<int64_t()>& installed_version_code,
    std::optional<ApkUpgradePackage>& package, std::optional<std::string>& error) {
  package.reset();
  error.reset();
  const Json* update = platform.IsObject() ? platform.Find("apk_update") : nullptr;
  if (update == nullptr || !update->IsObject()) return InstallerCheck::Skip;
  // Only the JSON boolean true turns the check on; "true" as text does not.
  const Json* enabled = update->Find("enabled");
  if (enabled == nullptr || !enabled->IsBool() || !enabled->AsBool()) return InstallerCheck::Skip;
  if (!TryParse(update, package, error)) return InstallerCheck::Failed;
  int64_t installed = installed_version_code ? installed_version_code() : 0;
  if (installed <= 0) {
    package.reset();
    error = kCannotReadInstalled;
    return InstallerCheck::Failed;
  }
  return installed < package->VersionCode ? InstallerCheck::Offer : InstallerCheck::UpToDate;
}

void ApkUpgradePackage::Validate(const std::filesystem::path& path) const {
  std::error_code ec;
  uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec) || length != static_cast<uintmax_t>(Size)) {
    throw common::InvalidDataException(kIncompleteFile);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw common::InvalidDataException(kIncompleteFile);

  std::array<char, 64 * 1024> buffer;
  Sha256Stream sha;
  uintmax_t total = 0;
  bool signature_checked = false;
  while (in) {
    in.read(buffer.data(), buffer.size());
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (!signature_checked) {
      // Every Android installer is a ZIP archive and starts with a local
      // file header.
      static constexpr unsigned char kZip[4] = {0x50, 0x4B, 0x03, 0x04};
      if (n < 4 || std::memcmp(buffer.data(), kZip, 4) != 0)
        throw common::InvalidDataException(kNotAnInstaller);
      signature_checked = true;
    }
    sha.Update({reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n)});
    total += static_cast<uintmax_t>(n);
  }
  // The file may have changed since its size was taken.
  if (total != static_cast<uintmax_t>(Size) || in.bad())
    throw common::InvalidDataException(kIncompleteFile);

  if (sha.FinalHex() != Sha256) throw common::InvalidDataException(kDigestMismatch);
}

void ApkUpgradePackage::Publish(const std::filesystem::path& partial,
                                const std::filesystem::path& destination) const {
  Validate(partial);
  // The download was written by the engine; make it durable before it takes
  // the installer's name.
  common::SyncFile(partial);
  common::AtomicRename(partial, destination);
}

}  // namespace roomshell
