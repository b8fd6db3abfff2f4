// VerCheck::SecureBootstrapCore and VerCheck::SecureBootstrap.
#include "startup/secure_bootstrap.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/game_application.h"
#include "app/version.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/profiler.h"
#include "engine/time.h"
#include "engine/web_request.h"
#include "platform/platform_android.h"
#include "platform/voice_service_urls.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_key_material.h"
#include "secure/secure_release_manifest.h"
#include "startup/apk_upgrade_package.h"
#include "startup/module_progress.h"
#include "startup/running_release.h"
#include "startup/startup_collaborators.h"
#include "startup/ver_check.h"
#include "ui/component.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

using nimbra::host::ResourcesManager;
using ManifestPtr = std::shared_ptr<const SecureReleaseManifest>;

constexpr const char* kStartupRejected = "更新验证未通过，请检查网络后重试。";
constexpr const char* kGameStartFailed = "游戏启动失败，请重试。";
constexpr const char* kOfferUpgrade = "发现新版本，无需卸载。确认后下载安装。";
constexpr const char* kReleaseFile = "release.signed";
constexpr int kRemoteTimeoutSeconds = 15;
// Base modules prepared at once.
constexpr size_t kModulesAtOnce = 4;
// Seconds between changes of the download line.
constexpr double kInfoInterval = 0.5;
// Every UTF-16 unit of an envelope takes at most three bytes of UTF-8.
constexpr uint64_t kMaxRemoteManifestBytes = 3 * uint64_t{SecureReleaseManifest::MaxEnvelopeLength};
// The error of a request whose body went over its maxBodyBytes.
constexpr std::string_view kBodyOverBound = "Response body exceeds the limit";

std::optional<StartedRelease>& Started() {
  static std::optional<StartedRelease> started;
  return started;
}

// Releases a web request however the core leaves the scope it waits in
// (ended, failed, or disposed while waiting).
class RequestLease {
 public:
  explicit RequestLease(std::shared_ptr<engine::WebRequest> request)
      : request_(std::move(request)) {}
  ~RequestLease() { Release(); }
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;

  const std::shared_ptr<engine::WebRequest>& get() const { return request_; }
  // The body when the request succeeded, none for every kind of failure
  // (no connection, time-out, HTTP error, redirect).
  std::optional<std::string> TextIfSucceeded() const {
    if (request_->result() != engine::WebRequest::Result::Success) return std::nullopt;
    return request_->text();
  }
  void Release() {
    if (request_) request_->Dispose();
    request_.reset();
  }

 private:
  std::shared_ptr<engine::WebRequest> request_;
};

// The base modules of `manifest` in manifest order.
std::vector<std::string> BaseModulePaths(const SecureReleaseManifest& manifest) {
  std::vector<std::string> order = manifest.ModuleOrder;
  if (order.size() != manifest.Modules.size()) {
    // A record not made by Parse: fall back to path order.
    order.clear();
    for (const auto& [path, module] : manifest.Modules) order.push_back(path);
  }
  std::vector<std::string> base;
  for (std::string& path : order) {
    if (path.starts_with("base/") && manifest.Modules.contains(path))
      base.push_back(std::move(path));
  }
  return base;
}

// Who can tell the installed version code: the Android bridge, when there
// is one; 0 means it could not be read.
int64_t InstalledVersionCode() {
  PlatformAndroid* platform = PlatformAndroid::Instance();
  return platform != nullptr ? platform->GetInstalledVersionCode() : 0;
}

std::optional<std::string> StringMember(const common::Json& object, std::string_view key) {
  const common::Json* value = object.Find(key);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return value->AsString();
}

// Why the installed release could not be read, for a person to act on:
// the first thing wrong on the way from the install folder to the file.
// Logs one line and raises the error start-up is rejected with.
[[noreturn]] void RejectUnreadableFactory(const std::filesystem::path& install_dir,
                                          const std::filesystem::path& file,
                                          const std::string& transfer_error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string reason;
  bool missing = false;
  const fs::file_status folder = fs::status(install_dir, ec);
  if (!fs::exists(folder)) {
    reason = "the install folder " + install_dir.string() + " does not exist";
    missing = true;
  } else if (!fs::is_directory(folder)) {
    reason = "the install folder " + install_dir.string() + " is not a folder";
  } else if (::access(install_dir.c_str(), R_OK | X_OK) != 0) {
    reason = "the install folder " + install_dir.string() + " cannot be read (" +
             std::strerror(errno) + ")";
  } else if (!fs::exists(file, ec)) {
    reason = "no release is installed there (the file does not exist)";
    missing = true;
  } else if (::access(file.c_str(), R_OK) != 0) {
    reason = std::string("the file cannot be read (") + std::strerror(errno) + ")";
  } else {
    reason = transfer_error.empty() ? "it could not be read" : transfer_error;
  }
  engine::Log::Warning("[SecureRelease] cannot read the installed release " + file.string() + ": " +
                       reason);
  if (missing) throw common::FileNotFoundException("Could not find file '" + file.string() + "'.");
  throw common::IOException("Cannot read '" + file.string() + "': " + reason);
}

// A refused start with the words that tell a developer why. It keeps the
// type name of the error it stands for, which the log line names first.
class RefusedStart : public common::Exception {
 public:
  RefusedStart(const common::Exception& error, std::string cause)
      : common::Exception(error.what()), type_(error.TypeName()), cause_(std::move(cause)) {}
  // The type names are string literals of the error classes.
  const char* TypeName() const noexcept override { return type_; }
  const std::string& cause() const { return cause_; }

 private:
  const char* type_;
  std::string cause_;
};

// Where a manifest of a start came from.
enum class Origin { Installed, Cached, Channel };

std::string Named(Origin origin, int64_t sequence) {
  const std::string number = std::to_string(sequence);
  switch (origin) {
    case Origin::Installed:
      return "the installed release " + number;
    case Origin::Cached:
      return "the cached release " + number;
    case Origin::Channel:
      break;
  }
  return "release " + number + " on the channel";
}

std::string Unnamed(Origin origin, const std::string& where) {
  switch (origin) {
    case Origin::Installed:
      return "the installed release (" + where + ")";
    case Origin::Cached:
      return "the cached release (" + where + ")";
    case Origin::Channel:
      break;
  }
  return "the channel's release (" + where + ")";
}

constexpr const char* kTooLarge = "Manifest envelope too large";

std::string TooLarge(Origin origin, const std::string& where) {
  return Unnamed(origin, where) + " is longer than any release manifest can be";
}

// Parses a manifest read from `where`; a refusal says what was wrong with it.
ManifestPtr ParseFrom(const std::string& envelope, Origin origin, const std::string& where) {
  try {
    return SecureAssetStore::Parse(envelope);
  } catch (const common::CryptographicException& e) {
    if (std::string_view(e.what()) != "Release signature rejected") {
      throw RefusedStart(
          e, Unnamed(origin, where) + " is not a release this client accepts: " + e.what());
    }
    const common::Bytes modulus = common::Base64Decode(SecureReleaseKeyMaterial::Modulus);
    const common::Bytes exponent = common::Base64Decode(SecureReleaseKeyMaterial::Exponent);
    if (SecureReleaseManifest::SignedWithKey(envelope, modulus, exponent)) {
      throw RefusedStart(e,
                         Unnamed(origin, where) +
                             " does not match its signature: it was changed after it was signed");
    }
    // A cached one is the data folder of a client built with other keys.
    throw RefusedStart(
        e, Unnamed(origin, where) + " is signed with another key than this client's (key set " +
               std::string(SecureReleaseKeyMaterial::KeyId) + "): " +
               (origin == Origin::Cached
                    ? "the data folder is one of a client built with other keys; remove " + where +
                          " or use another data folder"
                    : std::string("sign it with the key set the client was built with, or build "
                                  "the client with its keys (ROOMSHELL_RELEASE_KEYS)")));
  } catch (const common::Exception& e) {
    if (std::string_view(e.what()) == kTooLarge) throw RefusedStart(e, TooLarge(origin, where));
    throw RefusedStart(
        e, Unnamed(origin, where) + " is not a release this client accepts: " + e.what());
  }
}

// Why `candidate` may not replace `current` (SelectNewer and SelectRemote
// refused it); `factory` names the client's own channel.
std::string RefusalWords(const SecureReleaseManifest& factory, const SecureReleaseManifest& current,
                         Origin current_origin, const SecureReleaseManifest& candidate,
                         Origin candidate_origin) {
  const std::string named = Named(candidate_origin, candidate.Sequence);
  if (candidate.ChannelUrl != factory.ChannelUrl || candidate.Platform != factory.Platform) {
    return named + " names the channel " + candidate.ChannelUrl + ", not this client's " +
           factory.ChannelUrl;
  }
  if (candidate.Sequence == current.Sequence) {
    return named + " differs from " + Named(current_origin, current.Sequence) +
           ": a new release must raise its sequence";
  }
  return named + " is older than " + Named(current_origin, current.Sequence) +
         ": a channel may not go back to an earlier release";
}

// One base module made ready, as a task of its own so that several run side
// by side; `end` gets what EnsureModule said (none: ready). A task stopped
// before the module is ready says nothing.
engine::Task PrepareBaseModule(std::string path, std::function<void(float)> progress,
                               std::function<void(const std::optional<std::string>&)> end) {
  std::optional<std::string> message;
  {
    engine::Task ensure = SecureAssetStore::EnsureModule(
        std::move(path), std::move(progress),
        [&message](const std::optional<std::string>& m) { message = m; });
    co_yield ensure;
  }
  end(message);
}

GameApplication& App() {
  GameApplication* app = GameApplication::Instance();
  if (app == nullptr) throw common::NullReferenceException("GameApplication.Instance is not set");
  return *app;
}

}  // namespace

void InstallSecureStartup() {
  StartupCollaborators& with = StartupCollaborators::Get();
  with.read_asset_config = [](const std::string& base_path) {
    ResourcesManager::ReadAssetConfig(base_path);
  };
  with.destroy_all_resources = [] { ResourcesManager::DestroyAll(); };
  with.secure_bootstrap = [](VerCheck& check) { return check.SecureBootstrap(); };
  // UI packages and fonts come from the release's modules first, then from
  // the application's built-in resources.
  ResourcesManager::InstallUiLoaders();
}

const std::optional<StartedRelease>& LastStartedRelease() { return Started(); }

void StartRelease(const SecureReleaseManifest& release, const common::Json& config,
                  VerCheck& check) {
  const common::Json* platform = config.Find(ResourcesManager::OS_Dir);
  const common::Json* version = platform != nullptr ? platform->Find("version") : nullptr;
  GameApplication::AppVersion().FillData(
      Version(version == nullptr || version->IsNull() ? std::string_view() : version->AsString()));
  VoiceServiceUrls::VoiceUpload = StringMember(config, "voice_upload_url");
  VoiceServiceUrls::VoiceDownload = StringMember(config, "voice_download_url");

  Started() = StartedRelease{release.Sequence, release.ChannelUrl};
  PublishRunningRelease();
  engine::Log::Info("[SecureRelease] starting release " + std::to_string(release.Sequence) +
                    " of " + release.ChannelUrl);
  check.DisposeVersionView();
  // The channel is not asked again until the game loads a module or the
  // next start: its connection is closed rather than kept for the server.
  engine::WebRequest::CloseIdleConnections();
  GameApplication& app = App();
  {
    engine::ProfilePhase phase("start-up: starting the game");
    app.StartGame();
  }
  // A program that raised in Main (or has none) is a failed start like any
  // other: the start-up view comes back with its message, whose OK starts
  // the game again.
  const std::shared_ptr<LuaHost>& host = app.luaClient();
  if (host && !host->startError().empty()) {
    ForgetStartedRelease();
    engine::Log::Warning("[VerCheck] the game did not start: " + host->startError());
    check.CreateVersionView();
    check.ShowTip(kGameStartFailed, [] {
      if (GameApplication* again = GameApplication::Instance()) again->RestartGame();
    });
  }
}

void ForgetStartedRelease() { Started().reset(); }

engine::Task VerCheck::SecureBootstrapCore(std::function<void(std::string)> fail) {
  int completed = 0;
  int total = 0;

  // The factory manifest, installed with the client.
  std::optional<std::string> envelope;
  const std::string factory_file = engine::Paths::installedDataPath() + "/secure/bootstrap.signed";
  std::string factory_error;
  {
    engine::ProfileStep step("start-up: factory manifest");
    RequestLease factory_fetch(engine::WebRequest::Get(SecureAssetStore::LocalUrl(factory_file)));
    co_yield factory_fetch.get();
    envelope = factory_fetch.TextIfSucceeded();
    if (!envelope) factory_error = factory_fetch.get()->error();
  }
  // Parse would refuse the absent envelope as "Manifest envelope too large",
  // which tells a person nothing; what is wrong with the install is said.
  if (!envelope)
    RejectUnreadableFactory(engine::Paths::installedDataPath(), factory_file, factory_error);
  const ManifestPtr factory = ParseFrom(*envelope, Origin::Installed, factory_file);
  ManifestPtr selected = factory;
  Origin selected_origin = Origin::Installed;
  engine::Log::Info("[SecureRelease] factory release " + std::to_string(factory->Sequence) +
                    " verified");

  // The cached manifest of the last good start; one older than the factory
  // manifest is from before an application update and is ignored.
  const std::filesystem::path manifestFile =
      std::filesystem::path(SecureAssetStore::CacheRoot()) / kReleaseFile;
  if (std::filesystem::exists(manifestFile)) {
    ManifestPtr candidate =
        ParseFrom(common::ReadFile(manifestFile), Origin::Cached, manifestFile.string());
    engine::Log::Info("[SecureRelease] cached release " + std::to_string(candidate->Sequence) +
                      " verified");
    if (candidate->Sequence >= selected->Sequence) {
      try {
        selected = SecureReleaseManifest::SelectNewer(selected, candidate);
        selected_origin = Origin::Cached;
      } catch (const common::CryptographicException& e) {
        throw RefusedStart(
            e, RefusalWords(*factory, *selected, selected_origin, *candidate, Origin::Cached));
      }
    }
  }

  // The channel's current manifest. Not getting one is not an error; getting
  // one that cannot be accepted is.
  {
    engine::ProfileStep step("start-up: channel manifest");
    const std::string remote_url =
        selected->ChannelUrl + "/" + ResourcesManager::OS_Dir + "/bootstrap.signed";
    RequestLease remote_fetch(engine::WebRequest::Get(remote_url));
    remote_fetch.get()->timeout = kRemoteTimeoutSeconds;
    remote_fetch.get()->redirectLimit = 0;
    // A body longer than any envelope can be (in UTF-8 bytes) is refused as
    // Parse would refuse it, without holding it in memory first.
    remote_fetch.get()->maxBodyBytes = kMaxRemoteManifestBytes;
    co_yield remote_fetch.get();
    if (remote_fetch.get()->error().starts_with(kBodyOverBound)) {
      const long status = remote_fetch.get()->responseCode();
      remote_fetch.Release();
      if (status >= 200 && status < 300) {
        throw RefusedStart(common::InvalidDataException(kTooLarge),
                           TooLarge(Origin::Channel, remote_url));
      }
      // An error page: no answer.
    }
    if (std::optional<std::string> text =
            remote_fetch.get() ? remote_fetch.TextIfSucceeded() : std::nullopt) {
      remote_fetch.Release();
      ManifestPtr candidate = ParseFrom(*text, Origin::Channel, remote_url);
      engine::Log::Info("[SecureRelease] channel release " + std::to_string(candidate->Sequence) +
                        " verified");
      try {
        const ManifestPtr chosen =
            SecureReleaseManifest::SelectRemote(factory, selected, candidate);
        if (chosen != selected) selected_origin = Origin::Channel;
        selected = chosen;
      } catch (const common::CryptographicException& e) {
        throw RefusedStart(
            e, RefusalWords(*factory, *selected, selected_origin, *candidate, Origin::Channel));
      }
    } else {
      engine::Log::Info("[SecureRelease] channel not reached; staying on release " +
                        std::to_string(selected->Sequence));
    }
  }
  if (selected != factory) {
    engine::Log::Info("[SecureRelease] adopting release " + std::to_string(selected->Sequence) +
                      " over factory release " + std::to_string(factory->Sequence));
  }

  SecureAssetStore::Configure(selected);
  App().set_GameInfo(selected->InitJson);

  const common::Json config = common::Json::Parse(selected->InitJson);
  const common::Json* platform =
      config.IsObject() ? config.Find(ResourcesManager::OS_Dir) : nullptr;
  if (platform == nullptr || !platform->IsObject()) {
    throw common::InvalidDataException("Missing platform configuration");
  }

  std::optional<ApkUpgradePackage> package;
  std::optional<std::string> check_error;
  switch (
      ApkUpgradePackage::CheckInstalled(*platform, InstalledVersionCode, package, check_error)) {
    case ApkUpgradePackage::InstallerCheck::Failed:
      fail(check_error.value_or(ApkUpgradePackage::kIncompleteDescription));
      co_return;
    case ApkUpgradePackage::InstallerCheck::Offer:
      ShowTip(kOfferUpgrade, [this, offered = *package] { StartCoroutine(DownApp(offered)); });
      co_return;
    case ApkUpgradePackage::InstallerCheck::Skip:
    case ApkUpgradePackage::InstallerCheck::UpToDate:
      break;
  }

  // The base modules, up to kModulesAtOnce side by side (their downloads
  // share the channel's connection where it speaks HTTP/2), each taken into
  // use in manifest order once it and those before it are ready. The first
  // failure ends the step: the others stop, and the message is shown.
  const std::vector<std::string> base_paths = BaseModulePaths(*selected);
  total = static_cast<int>(base_paths.size());
  completed = 0;
  std::vector<int64_t> sizes;
  for (const std::string& path : base_paths) sizes.push_back(selected->Modules.at(path).Size);
  ModuleProgress shown(std::move(sizes));
  double info_shown_at = -1e9;
  auto show = [this, &shown, &info_shown_at](bool now_or_never) {
    ui::Element* bar = _version_view ? _version_view->GetChild("pb_progress") : nullptr;
    if (ui::Slider* slider = bar != nullptr ? bar->asSlider() : nullptr) {
      slider->set_value(shown.Bar());
    }
    // The line changes a few times a second, so that it can be read.
    const double now = engine::Time::realtimeSinceStartup();
    if (!now_or_never && now - info_shown_at < kInfoInterval) return;
    ui::Element* info = _version_view ? _version_view->GetChild("tex_info") : nullptr;
    ui::TextField* text = info != nullptr ? info->asTextField() : nullptr;
    std::string line = shown.Line();
    if (text != nullptr && text->text() != line) text->set_text(line);
    info_shown_at = now;
  };
  // A retried run starts its bar from the beginning, and its line empty.
  if (total > 0) show(true);

  struct Running {
    bool ended = false;
    std::optional<std::string> error;
    engine::TaskHandle task;
  };
  std::vector<Running> running(base_paths.size());
  std::optional<std::string> first_error;
  size_t started = 0;
  std::function<void()> start_next;
  // Whatever ends this task stops the modules still being prepared.
  struct StopAll {
    VerCheck& check;
    std::vector<Running>& running;
    ~StopAll() {
      for (Running& r : running)
        if (r.task.IsRunning()) check.StopCoroutine(r.task);
    }
  } stop_all{*this, running};
  start_next = [&] {
    if (started >= base_paths.size() || first_error) return;
    const size_t index = started++;
    std::function<void(float)> on_progress = [&shown, &show, index](float value) {
      shown.Report(index, value, engine::Time::realtimeSinceStartup());
      show(false);
    };
    auto on_end = [&, index](const std::optional<std::string>& message) {
      Running& r = running[index];
      r.ended = true;
      r.error = message;
      if (message) {
        // What came in stays on the view beneath the message.
        show(true);
        if (!first_error) first_error = message;
        for (size_t i = 0; i < running.size(); ++i)
          if (i != index && running[i].task.IsRunning()) StopCoroutine(running[i].task);
        return;
      }
      shown.Finish(index, engine::Time::realtimeSinceStartup());
      show(false);
      start_next();
    };
    running[index].task =
        StartCoroutine(PrepareBaseModule(base_paths[index], std::move(on_progress), on_end));
  };
  engine::ProfileStep step("start-up: base modules");
  for (size_t i = 0; i < kModulesAtOnce; ++i) start_next();
  for (size_t i = 0; i < base_paths.size(); ++i) {
    while (!running[i].ended && !first_error && running[i].task.IsRunning())
      co_yield running[i].task;
    if (first_error || !running[i].ended) {
      fail(first_error.value_or(SecureAssetStore::kNotCompleted));
      co_return;
    }
    const std::string& path = base_paths[i];
    ResourcesManager::ReadAssetConfig(path);
    ++completed;
    engine::Log::Info("[SecureRelease] module " + path + " " + selected->Modules.at(path).Version +
                      " ready");
  }
  if (total > 0) show(true);

  // Only now, with every base module verified, does the cache advance. A
  // release that cannot be stored (a full disk) still runs: it is verified
  // and its modules are registered; the next start decides again from the
  // release stored before, whose packages the cache then keeps.
  bool stored = false;
  try {
    common::AtomicReplace(manifestFile, std::string_view(selected->Envelope), ".verified");
    stored = true;
  } catch (const std::exception& e) {
    engine::Log::Warning("[SecureRelease] cannot store " + manifestFile.string() + ": " + e.what());
  }
  // The cache keeps what a later start can use: this release's packages and
  // the client's own.
  if (stored) SecureAssetStore::RemoveUnlistedPackages(*factory);

  StartRelease(*selected, config, *this);
}

engine::Task VerCheck::SecureBootstrap() {
  ForgetStartedRelease();
  std::optional<std::string> error;
  {
    engine::Task core =
        SecureBootstrapCore([&error](std::string message) { error = std::move(message); });
    // The line names the error's class, then why in words.
    auto reject = [&error](const std::exception& e) {
      const auto* refused = dynamic_cast<const RefusedStart*>(&e);
      engine::Log::Warning("[SecureRelease] startup rejected: " + common::ErrorTypeName(e) + ": " +
                           (refused != nullptr ? refused->cause() : std::string(e.what())));
      error = kStartupRejected;
    };
    for (;;) {
      bool more = false;
      try {
        more = core.MoveNext();
      } catch (const std::exception& e) {
        reject(e);
      }
      if (!more) break;
      // A nested task the core yielded raises out of this wait, not out of
      // the core.
      try {
        co_yield core.Current();
      } catch (const std::exception& e) {
        reject(e);
        break;
      }
    }
    // Leaving the scope disposes the core: a request it still held is
    // released.
  }
  if (error) ShowTip(*error, [this] { StartCoroutine(CheckNet()); });
}

}  // namespace roomshell
