// Game::Utils: the small services the Lua program calls (template copies in
// the UI, local time text, local text files, scaled JPEG copies, the device
// location, plain downloads). Static; main thread only.
//
// Local text files live under FileDir(), the persistent data directory's
// "/UserData/"; the paths of SaveScaledPicture and DownloadFile are names in
// the persistent data directory itself. Every key and path follows the file
// name rule of data_file_path.h (relative to its folder, or absolute inside
// the data directory; no NUL or backslash, bounded length, nothing of the
// shell's own): a refused one raises ArgumentException naming the call, and
// nothing is written, read or deleted. DownloadFile alone never raises: a
// refused path is a failed download.
//
// LocalAddress and DownloadFile never raise: the location reports (false,
// 0, 0) for a missing permission, disabled services, no fix in time or a
// fix at exactly 0, 0; a failed download (a refused path included) writes
// nothing, logs a warning and drops its callback without calling it. Both
// run as stepped tasks, the location on the application host
// (GameApplication), which must exist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/callback.h"

namespace engine {
class GameObject;
class Prefab;
class Texture;
}  // namespace engine
namespace ui {
class Element;
struct EventContext;
}  // namespace ui

namespace Game {

class Utils {
 public:
  static constexpr int kPermissionWaitSeconds = 30;
  static constexpr int kLocationStartupPolls = 20;
  static constexpr float kLocationAccuracyMeters = 50;
  static constexpr float kLocationUpdateMeters = 50;
  static constexpr int kScaledPictureQuality = 60;

  // The persistent data directory + "/UserData/".
  static std::string FileDir();

  // A copy of `template_object` with local position zero, identity rotation
  // and local scale (100, 100, 100). Throws ArgumentNullException for none.
  static std::shared_ptr<engine::GameObject> CopyPrefab(
      const std::shared_ptr<engine::Prefab>& template_object);
  // Shows the template of `path` (a resource-manager path) in the graph
  // `node` unless it already shows one. Throws InvalidCastException for a
  // node that is not a graph and ArgumentNullException for an unknown path.
  static void SetNativeObject(ui::Element* node, const std::string& path);
  // Local time of `time` seconds after the epoch, "yyyy-MM-dd HH:mm:ss".
  // Throws ArgumentOutOfRangeException outside the years 1 to 9999.
  static std::string GetTime(int64_t time);
  static bool IsDoubleClick(const ui::EventContext& context);

  static void SaveLocalFile(const std::string& key, const std::string& data);
  // None when the file does not exist; other read errors raise.
  static std::optional<std::string> LoadLocalFile(const std::string& key);
  static void ClearLocalFile(int64_t uid);

  // Scales to width x heigth, writes a JPEG of quality 60 to D/`path` and
  // returns the scaled texture.
  static std::shared_ptr<engine::Texture> SaveScaledPicture(const std::string& path,
                                                            const engine::Texture& texture,
                                                            int heigth, int width);

  // Calls back once with (ok, latitude, longitude); nothing at all when
  // the callback is absent.
  static void LocalAddress(roomshell::Callback<bool, double, double> callback);
  static bool IsGPSEnable();
  // Downloads `url` to D/`path` (replacing it) and then calls back.
  static void DownloadFile(const std::string& url, const std::string& path,
                           roomshell::Callback<> callback);

 private:
  static std::string LocalPath(std::string_view call, std::string_view key);
};

}  // namespace Game
