// Hotupdate: prepares one extension module of the release ("extend/...")
// when the Lua program asks for it. The script makes one per module, may set
// a tip callback for failure messages, calls LoadAsset and then watches
// Progress and Done from its own per-frame code. The work itself is
// SecureAssetStore::EnsureModule; this class runs it with a retry loop:
//
//   success                 Done = true, Progress = 1
//   failure, no tip callback  TextTip = the failure message; the task ends
//                           (LoadAsset may be called again)
//   failure, tip callback   callback(message, retry); the task waits, frame
//                           by frame and without limit, until retry() has
//                           been called - at once when the callback called it
//                           itself - and then starts over
//
// The task runs on GameApplication.Instance's scene object and keeps this
// object alive while it runs; it ends with that object. Nothing is raised to
// the caller of LoadAsset. The two versions are kept, not used by loading.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/version.h"
#include "engine/task.h"

namespace roomshell {

class Hotupdate : public std::enable_shared_from_this<Hotupdate> {
 public:
  using RetryAction = std::function<void()>;
  using TipCallback = std::function<void(std::string, RetryAction)>;

  static constexpr const char* kCheckingTip = "正在检查资源。。。";

  Hotupdate(std::string base_path, const std::string& local_version,
            const std::string& server_version);
  Hotupdate(std::string base_path, const Version& local_version, const Version& server_version);

  // The release's version of the module when it is in the current release and
  // loaded already (trailing "/" ignored); none otherwise.
  static std::optional<Version> GetLocalVersion(const std::string& base_path);

  void SetTipCallback(TipCallback callback) { _tip_callback = std::move(callback); }
  // Starts __LoadAsset and returns at once.
  void LoadAsset();

  const std::string& base_path() const { return _base_path; }
  const Version& server_version() const { return _server_version; }
  const Version& local_version() const { return _local_version; }

  std::string TextTip = kCheckingTip;
  std::string AssetName;
  bool HideDetail = false;
  float Progress = 0;
  bool Done = false;

 private:
  static engine::Task __LoadAsset(std::shared_ptr<Hotupdate> self);

  std::string _base_path;
  Version _server_version;
  Version _local_version;
  TipCallback _tip_callback;
};

}  // namespace roomshell
