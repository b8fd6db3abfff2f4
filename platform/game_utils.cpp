/*
 * Backs the script utilities with engine, disk and network calls. Most methods finish before they
 * return; the location and download calls start stepped tasks and answer later through a callback.
 * File names are resolved by FileUnder or DataFilePath before the disk is touched, and saved texts
 * and downloads both end in AtomicReplace. Utils keeps no state between calls.
 */
#include "platform/game_utils.h"

#include <stdio.h>
#include <time.h>

#include <filesystem>
#include <span>
#include <utility>

#include "app/game_application.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/location.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/permission.h"
#include "engine/prefab_instance.h"
#include "engine/task.h"
#include "engine/texture.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "platform/data_file_path.h"
#include "platform/http_manager.h"
#include "platform/picture_scaling.h"
#include "resources/resources_manager.h"
#include "ui/event_listener.h"
#include "ui/graph.h"

namespace Game {
namespace {

// Looked up on every call because the component can be destroyed; a null and a destroyed host
// throw alike.
engine::Component& Host() {
  roomshell::GameApplication* host = roomshell::GameApplication::Instance();
  if (host == nullptr || host->IsDestroyed())
    throw common::InvalidOperationException("Game.Utils needs the application host");
  return *host;
}

// The callback is taken by value because the task outlives the call that starts it. Every step
// that fails falls through to the single call at the end, with ok still false and both coordinates
// 0.
engine::Task LocationTask(roomshell::Callback<bool, double, double> callback) {
  bool ok = false;
  double latitude = 0, longitude = 0;
  if (!engine::Permission::HasUserAuthorizedPermission(engine::Permission::FineLocation)) {
    engine::Permission::RequestUserPermission(engine::Permission::FineLocation);
    // Real time, so the limit does not depend on the frame rate. A refusal looks the same as no
    // answer yet and waits out the full 30 seconds.
    double until = engine::Time::realtimeSinceStartup() + Utils::kPermissionWaitSeconds;
    while (!engine::Permission::HasUserAuthorizedPermission(engine::Permission::FineLocation) &&
           engine::Time::realtimeSinceStartup() < until) {
      co_yield engine::NextFrame{};
    }
  }
  if (engine::LocationService::isEnabledByUser()) {
    engine::LocationService::Start(Utils::kLocationAccuracyMeters, Utils::kLocationUpdateMeters);
    // Polls once a second, about 20 seconds at most, and leaves as soon as the status is no longer
    // Initializing, whether the start succeeded or failed.
    for (int i = 0;
         i < Utils::kLocationStartupPolls &&
         engine::LocationService::status() == engine::LocationServiceStatus::Initializing;
         ++i) {
      co_yield engine::WaitForSeconds{1};
    }
    if (engine::LocationService::status() == engine::LocationServiceStatus::Running) {
      engine::LocationInfo fix = engine::LocationService::lastData();
      latitude = fix.latitude;
      longitude = fix.longitude;
      // One non-zero coordinate is enough, so a point on the equator such as (0, 32.5) still
      // counts as a fix.
      ok = latitude != 0 || longitude != 0;
    }
    // Reached for every status, so a start that timed out is stopped too.
    engine::LocationService::Stop();
  }
  // Moved into a local so that it is destroyed when the body ends, not later with the task's
  // frame.
  roomshell::Callback<bool, double, double> call = std::move(callback);
  call(ok, latitude, longitude);
}

}  // namespace

std::string Utils::FileDir() { return engine::Paths::persistentDataPath() + "/UserData/"; }

// Save, load and clear share this, so a key means the same file in all three: ClearLocalFile(42)
// removes what SaveLocalFile wrote under "42".
std::string Utils::LocalPath(std::string_view call, std::string_view key) {
  return roomshell::FileUnder(call, FileDir(), key).string();
}

std::shared_ptr<engine::GameObject> Utils::CopyPrefab(
    const std::shared_ptr<engine::Prefab>& template_object) {
  if (!template_object)
    throw common::ArgumentNullException("The Object you want to instantiate is null.");
  auto copy = engine::Instantiate(*template_object);
  auto transform = copy->GetComponent<engine::Transform>();
  if (!transform) throw common::InvalidOperationException("A prefab copy has no transform");
  // Overwrites the placement stored in the prefab, so all copies start out alike.
  transform->localPosition = {0, 0, 0};
  transform->localRotation = engine::Quaternion::identity();
  transform->localScale = {100, 100, 100};
  return copy;
}

void Utils::SetNativeObject(ui::Element* node, const std::string& path) {
  ui::Graph* graph = node != nullptr ? node->asGraph() : nullptr;
  if (graph == nullptr)
    throw common::InvalidCastException("SetNativeObject: the node is not a graph");
  // Tested before loading: a second call with another path keeps the first object and loads
  // nothing.
  if (graph->nativeObject()) return;
  // A null result is left to CopyPrefab, which throws before the graph is changed.
  auto prefab = nimbra::host::ResourcesManager::LoadObject<engine::Prefab>(path);
  graph->SetNativeObject(std::make_shared<ui::EngineObjectWrapper>(CopyPrefab(prefab)));
}

std::string Utils::GetTime(int64_t time) {
  // The years a calendar date of the engine can hold.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  struct tm local {};
  time_t t = static_cast<time_t>(time);
  // The day of slack on each side lets the zone offset decide at the edges. kLast + 1 is
  // 9999-12-31 19:00:00 at UTC-5 and passes, while at UTC+1 the local year is 10000 and it throws.
  if (time < kFirst - 86400 || time > kLast + 86400 || localtime_r(&t, &local) == nullptr ||
      local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) {
    throw common::ArgumentOutOfRangeException("GetTime: " + std::to_string(time) +
                                              " is outside the calendar");
  }
  // Four-digit years, zero-padded like every other field ("0001-01-01").
  // Room for six ints of any value, so no field can be cut short.
  char text[6 * 11 + 5 + 1];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool Utils::IsDoubleClick(const ui::EventContext& context) {
  return context.inputEvent.isDoubleClick;
}

void Utils::SaveLocalFile(const std::string& key, const std::string& data) {
  // Resolved first, so a refused key does not even create the folder.
  std::string path = LocalPath("Game.Utils.SaveLocalFile", key);
  std::filesystem::create_directories(FileDir());
  common::AtomicReplace(path, data);
}

std::optional<std::string> Utils::LoadLocalFile(const std::string& key) {
  std::string path = LocalPath("Game.Utils.LoadLocalFile", key);
  // Keeps a file that was never saved apart from one saved with empty text.
  if (!std::filesystem::exists(path)) return std::nullopt;
  return common::ReadFile(path);
}

void Utils::ClearLocalFile(int64_t uid) {
  std::error_code ec;
  std::string path = LocalPath("Game.Utils.ClearLocalFile", std::to_string(uid));
  // A failed existence check counts as absent through ec, but a failed removal throws.
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(path);
}

std::shared_ptr<engine::Texture> Utils::SaveScaledPicture(const std::string& path,
                                                          const engine::Texture& texture,
                                                          int heigth, int width) {
  const std::filesystem::path file = roomshell::DataFilePath("Game.Utils.SaveScaledPicture", path);
  // ScaleTexture takes the width first, the reverse of this method's parameters; both are ints, so
  // the compiler would not notice a swap.
  auto scaled = roomshell::ScaleTexture(texture, width, heigth);
  roomshell::WriteJpegFile(file.string(), *scaled, kScaledPictureQuality);
  return scaled;
}

void Utils::LocalAddress(roomshell::Callback<bool, double, double> callback) {
  // Returns before Host(), so without a callback there is no permission prompt and no throw for a
  // missing host.
  if (!callback) return;
  Host().StartCoroutine(LocationTask(std::move(callback)));
}

bool Utils::IsGPSEnable() { return engine::LocationService::isEnabledByUser(); }

void Utils::DownloadFile(const std::string& url, const std::string& path,
                         roomshell::Callback<> callback) {
  // Checked before anything is sent, so a refused name costs no transfer.
  // A download never raises to the script: a refused name is a failed
  // download, which is logged and never calls back.
  std::filesystem::path file;
  try {
    file = roomshell::DataFilePath("Game.Utils.DownloadFile", path);
  } catch (const common::ArgumentException& e) {
    engine::Log::Warning(std::string("[Game.Utils] ") + e.what());
    return;
  }
  // The handler runs after this method has returned, so it owns its copies of the path and
  // callback; mutable lets it move the callback out.
  roomshell::HTTPManager::SendRequest(url, [file, callback = std::move(callback)](
                                               roomshell::HTTPRequest& request,
                                               roomshell::HTTPResponse& response) mutable {
    // A failed download drops the callback uncalled, which releases it.
    roomshell::Callback<> call = std::move(callback);
    if (request.State != roomshell::HTTPRequest::kSucceeded || !response.IsSuccess ||
        !response.Data)
      return;
    // Caught here because the handler runs inside the transfer task, where a write error would
    // otherwise escape.
    try {
      common::AtomicReplace(file, std::as_bytes(std::span(*response.Data)));
    } catch (const std::exception& e) {
      engine::Log::Warning(std::string("[Game.Utils] DownloadFile could not write: ") + e.what());
      return;
    }
    // Outside the try, so an error from the callback is not logged as a failed write.
    call();
  });
}

}  // namespace Game
