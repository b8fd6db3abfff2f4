// The device profile: everything about the phone the simulated host activity
// stands for. The activity answers every call from it (battery, room id,
// installer statuses, the WeChat outcome, the picked picture, ...), and the
// engine's own stand-ins read the screen, microphone, location and
// permission sections.
//
// Tests build profiles in code; a person writes one as JSON (the format is
// documented in docs/device-profile.md) and passes it with --device. A
// default-constructed profile is a plain Android phone whose login and
// share succeed.
//
// Parse rejects what it does not understand (unknown keys, wrong types,
// values out of range, numbers the JSON model cannot hold as written such
// as 1e999 or 2^64) with a FormatException that names the offending key, so
// a typo in a hand-written profile never goes unnoticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// What the WeChat side does after "__auth".
struct WeChatProfile {
  enum class Result {
    Code,         // sends WXGetToken with `code`
    Error,        // sends WXAuthError with `reason` (possibly empty)
    NoAnswer,     // never answers; the shell's own time limit must end the login
    Reauthorize,  // sends CheckAccessToken
  };
  Result result = Result::Code;
  std::string code = "simulated-wechat-code";
  std::string reason;
  double delay = 0.5;  // seconds of real time between the call and the answer
};

struct ShareProfile {
  bool completes = true;  // whether the share-finished message is sent at all
  double delay = 0.2;
};

// The picture "__pickImage" answers with.
struct PickImageProfile {
  enum class Result {
    File,      // the base64 text of `file`'s bytes ("" when it cannot be read)
    Base64,    // `base64` exactly as given
    Nothing,   // the user backed out: an empty answer
    NoAnswer,  // no message at all
  };
  Result result = Result::Nothing;
  std::filesystem::path file;
  std::string base64;
  double delay = 0.3;
};

// One state of the system installer after a hand-over: `status` is what
// "__getApkInstallStatus" reports for `seconds` of real time; the last step
// lasts for ever.
struct InstallStatusStep {
  std::string status;
  double seconds = 0;
};

struct InstallerProfile {
  // Successive answers of "__requestApkInstall"; the last one repeats.
  std::vector<std::string> request_statuses = {"installer_opened"};
  // The statuses after each hand-over, counted from its moment.
  std::vector<InstallStatusStep> statuses = {{"installer_opened", 0}};
  // What "__getApkInstallStatus" reports before any hand-over.
  std::string idle_status = "idle";
};

struct ScreenProfile {
  int width = 1280;
  int height = 720;
  std::string orientation = "landscape";  // "landscape" or "portrait"
};

struct MicrophoneProfile {
  enum class Source { Silence, Tone, WavFile };
  Source source = Source::Silence;
  std::filesystem::path file;  // for WavFile
  double frequency = 440;      // Hz, for Tone
  double amplitude = 0.5;      // 0..1, for Tone
};

struct LocationProfile {
  bool enabled = false;
  double latitude = 0;
  double longitude = 0;
  double accuracy = 10;  // meters
  bool fix = true;       // false: the service starts but never gets a fix
  double startup = 0.5;  // seconds of real time from a start to the fix
};

// True for the names of the host activity's methods ("__auth", ...).
bool IsActivityMethod(std::string_view name);

// The whole of a file the profile names (or the profile itself), refused
// with a FormatException when it is not a regular file or is longer than
// `max_bytes`, so that a device or a huge file named by mistake never
// stalls the program. A missing file raises FileNotFoundException.
std::string ReadProfileFile(const std::filesystem::path& path, uintmax_t max_bytes);
inline constexpr uintmax_t kMaxProfileBytes = 1 << 20;
inline constexpr uintmax_t kMaxPictureBytes = 32u << 20;

struct DeviceProfile {
  // What crash reports call the device; Load makes it the file's name
  // without its extension when the profile names none.
  std::string name;
  // "Android", "iOS", "Windows" or "Linux"; only Android has an activity.
  std::string platform = "Android";
  double battery = 100;  // percent, 0..100
  std::string room_id;
  int64_t installed_version_code = 1;
  int32_t version = 1;  // what "__getVersion" answers
  std::string clipboard;
  WeChatProfile wechat;
  ShareProfile share;
  PickImageProfile pick_image;
  InstallerProfile installer;
  // Activity methods that raise, with the message of what they raise.
  std::map<std::string, std::string> raises;
  ScreenProfile screen;
  MicrophoneProfile microphone;
  LocationProfile location;
  // Runtime permissions by name ("microphone", "location", "storage", ...):
  // true when granted. A permission not listed counts as granted.
  std::map<std::string, bool> permissions;
  // Permissions the user grants that many seconds after the shell first
  // asks for them (listed in `permissions` as not granted).
  std::map<std::string, double> permission_delays;
  // Where the next start sends crash reports (an http or https URL); none:
  // they stay on the device.
  std::optional<std::string> crash_report_url;
  // The script budget in seconds (0: none); none: the shell's default.
  // --script-budget overrides it.
  std::optional<double> script_budget;

  bool IsAndroid() const { return platform == "Android"; }
  bool PermissionGranted(std::string_view name) const;

  // Reads a profile from JSON text. Relative file names inside it are taken
  // relative to `base_dir`. Missing keys keep the defaults above.
  static DeviceProfile Parse(std::string_view json_text,
                             const std::filesystem::path& base_dir = {});
  // Reads the profile file `path`; relative names are relative to its folder.
  static DeviceProfile Load(const std::filesystem::path& path);
};

}  // namespace host
