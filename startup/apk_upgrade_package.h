// ApkUpgradePackage: the installer a release asks for, as its "apk_update"
// configuration describes it, and the checks that prove a downloaded file is
// that installer. TryParse turns the release's description into a package or
// one user-facing message; Validate and Publish are what the download and
// the hand-over to the system installer rely on: a file only counts, and
// only replaces an earlier installer, once its length, ZIP signature and
// SHA-256 all match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace roomshell {

class ApkUpgradePackage {
 public:
  static constexpr const char* kIncompleteDescription = "安装包更新信息不完整，请稍后重试。";
  static constexpr const char* kIncompleteFile = "安装包下载不完整，请重新下载。";
  static constexpr const char* kNotAnInstaller = "下载内容不是有效安装包，请重新下载。";
  static constexpr const char* kDigestMismatch = "安装包校验失败，请重新下载。";
  static constexpr const char* kCannotReadInstalled = "无法检查安装版本，请重新打开应用后重试。";
  static constexpr int64_t kMaxSize = 2147483647;

  std::string Url;          // absolute https address, normalised
  std::string Sha256;       // 64 lower-case hex digits
  int64_t Size = 0;         // 1 .. kMaxSize
  int64_t VersionCode = 0;  // > 0

  // Reads the description (the "apk_update" object; `data` may be null or
  // absent). On failure `package` is empty, `error` holds
  // kIncompleteDescription and the result is false; on success `error` is
  // empty. Numbers may be given as JSON numbers or as digit-only text.
  static bool TryParse(const common::Json* data, std::optional<ApkUpgradePackage>& package,
                       std::optional<std::string>& error);

  // Returns when `path` is this installer; otherwise raises
  // InvalidDataException with kIncompleteFile (missing, or wrong length),
  // kNotAnInstaller (no ZIP signature) or kDigestMismatch. The file is only
  // read.
  void Validate(const std::filesystem::path& path) const;

  // Start-up's installer check on a release's platform configuration.
  enum class InstallerCheck {
    Skip,      // no "apk_update" object whose "enabled" is the boolean true
    Failed,    // `error` says why: a bad description, or no installed version
    Offer,     // the installed application is older than `package`
    UpToDate,  // installed version code equal or higher
  };
  // `installed_version_code` is asked only when the check is enabled and
  // the description is valid; 0 or less means it could not be read.
  static InstallerCheck CheckInstalled(const common::Json& platform,
                                       const std::function<int64_t()>& installed_version_code,
                                       std::optional<ApkUpgradePackage>& package,
                                       std::optional<std::string>& error);

  // Validates `partial`, then moves it over `destination` (replacing an
  // existing file in one step, so a valid installer there is never lost to
  // a bad download).
  void Publish(const std::filesystem::path& partial,
               const std::filesystem::path& destination) const;
};

}  // namespace roomshell
