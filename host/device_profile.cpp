/*
 * Turns the JSON text of a device profile into a DeviceProfile that starts from the header's
 * defaults and changes only what the text sets. Parse wraps the document in a Section and passes
 * nested sections to their own Read functions. A Section's getters check one member, store it and
 * remember its key, so that RejectUnknown, called after the reads, can tell a misspelt key from a
 * known one. A refused member ends in Fail, which names its key. Load reads the file under a size
 * limit and parses it with its folder as the base for relative names.
 */
#include "host/device_profile.h"

#include <cmath>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"

namespace host {
namespace {

using common::Json;

// Never returns, so callers go straight on to use the value they have just checked, without a
// return or an else.
[[noreturn]] void Fail(const std::string& key, const std::string& what) {
  throw common::FormatException("device profile: \"" + key + "\" " + what);
}

// Reads the members of one JSON object by name and, when done, rejects the
// members nobody asked for. `prefix` makes error texts name the full key
// ("wechat.delay").
class Section {
 public:
  // Keeps a pointer to `value`, not a copy, so the JSON document must outlive the Section.
  Section(const Json& value, std::string prefix) : prefix_(std::move(prefix)) {
    if (!value.IsObject()) Fail(Name(), "must be an object");
    object_ = &value;
  }

  // Notes the key before looking it up, so asking is enough to make it known to RejectUnknown. A
  // null member is treated like an absent one, which lets the typed getters leave the default in
  // place for both.
  const Json* Get(const std::string& key) {
    seen_.insert(key);
    const Json* v = object_->Find(key);
    return (v != nullptr && !v->IsNull()) ? v : nullptr;
  }

  // Inside the section "wechat", "delay" becomes "wechat.delay"; the top level has an empty prefix
  // and yields the bare key.
  std::string Key(const std::string& key) const {
    return prefix_.empty() ? key : prefix_ + "." + key;
  }

  // Like the other typed getters, leaves `out` untouched when the member is absent or null. An
  // empty string is a value and does overwrite the default.
  void String(const std::string& key, std::string& out) {
    if (const Json* v = Get(key)) {
      if (!v->IsString()) Fail(Key(key), "must be a string");
      out = v->AsString();
    }
  }

  void Bool(const std::string& key, bool& out) {
    if (const Json* v = Get(key)) {
      if (!v->IsBool()) Fail(Key(key), "must be true or false");
      out = v->AsBool();
    }
  }

  // Both bounds are inclusive, and `out` is written only once the value has passed.
  void Number(const std::string& key, double& out, double min, double max) {
    if (const Json* v = Get(key)) {
      if (!v->IsNumber()) Fail(Key(key), "must be a number");
      double d = v->AsDouble();
      // A NaN compares false with both bounds and would slip through the range test alone, hence
      // the finite check first.
      if (!std::isfinite(d) || d < min || d > max) {
        Fail(Key(key), "must lie between " + Text(min) + " and " + Text(max));
      }
      out = d;
    }
  }

  // Seconds of delay: any finite non-negative number up to a day.
  void Seconds(const std::string& key, double& out) { Number(key, out, 0, 86400); }

  // The range is checked in 64 bits before the cast, so `min` and `max` must themselves fit in
  // Int; otherwise the cast could change an accepted value.
  template <typename Int>
  void Integer(const std::string& key, Int& out, int64_t min, int64_t max) {
    if (const Json* v = Get(key)) {
      if (!v->IsInteger()) Fail(Key(key), "must be an integer");
      int64_t i = v->AsInt64();
      if (i < min || i > max) {
        Fail(Key(key), "must lie between " + std::to_string(min) + " and " + std::to_string(max));
      }
      out = static_cast<Int>(i);
    }
  }

  // With base "/profiles", "pics/a.png" becomes "/profiles/pics/a.png", while an absolute path is
  // kept as written. With an empty base a relative path stays relative. Nothing here checks that
  // the file exists.
  void Path(const std::string& key, std::filesystem::path& out, const std::filesystem::path& base) {
    std::string text;
    String(key, text);
    // An empty text counts as no path, so the "is required" checks that test for an empty path
    // still catch it.
    if (!text.empty()) {
      std::filesystem::path p(text);
      out = (p.is_relative() && !base.empty()) ? base / p : p;
    }
  }

  // A string member that must be one of `names`; returns its index.
  template <typename E>
  void Choice(const std::string& key, E& out, const std::vector<std::pair<std::string, E>>& names) {
    // The value paired with the matching name goes into `out`; an absent or null member keeps the
    // default. The comparison is exact, including case.
    const Json* v = Get(key);
    if (v == nullptr) return;
    std::string list;
    for (const auto& [name, value] : names) {
      // A member that is not a string matches no name and so ends in the same error as a wrong
      // word.
      if (v->IsString() && v->AsString() == name) {
        out = value;
        return;
      }
      // Collects the names passed over for the error text, such as "code", "error", with the comma
      // only from the second name on.
      list += (list.empty() ? "\"" : ", \"") + name + "\"";
    }
    Fail(Key(key), "must be one of " + list);
  }

  // Call it after the last getter: a key read later would still be missing from seen_ and be
  // refused. A misspelt key is refused even when its value is null.
  void RejectUnknown() const {
    for (const auto& [key, value] : Members()) {
      if (!seen_.contains(key)) Fail(Key(key), "is not a known setting");
    }
  }

  // The JSON model holds objects in two forms, and both are flattened here into one list. The
  // values are pointers into the document, not copies. ReadRaises and ReadPermissions use this
  // directly because their keys are names rather than fixed settings.
  std::vector<std::pair<std::string, const Json*>> Members() const {
    std::vector<std::pair<std::string, const Json*>> out;
    if (object_->type() == Json::Type::OrderedObject) {
      for (const auto& [k, v] : object_->AsOrderedObject()) out.emplace_back(k, &v);
    } else {
      for (const auto& [k, v] : object_->AsObject()) out.emplace_back(k, &v);
    }
    return out;
  }

  // For errors about the object as a whole; the top level has no key to name.
  std::string Name() const { return prefix_.empty() ? "(profile)" : prefix_; }

 private:
  // Prints whole bounds without decimals, so a limit reads 86400 and not 86400.000000. The 1e15
  // limit keeps the cast well inside the range of int64_t.
  static std::string Text(double d) {
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return std::to_string(d);
  }

  const Json* object_ = nullptr;
  std::string prefix_;
  // Keys asked for so far, whether or not the object has them.
  std::set<std::string, std::less<>> seen_;
};

// Each member is read whatever the result is, so a profile may keep a "reason" while its result is
// "code".
void ReadWeChat(Section s, WeChatProfile& w) {
  using R = WeChatProfile::Result;
  s.Choice<R>("result", w.result,
              {{"code", R::Code},
               {"error", R::Error},
               {"none", R::NoAnswer},
               {"reauthorize", R::Reauthorize}});
  s.String("code", w.code);
  s.String("reason", w.reason);
  s.Seconds("delay", w.delay);
  s.RejectUnknown();
}

void ReadShare(Section s, ShareProfile& p) {
  s.Bool("completes", p.completes);
  s.Seconds("delay", p.delay);
  s.RejectUnknown();
}

void ReadPickImage(Section s, PickImageProfile& p, const std::filesystem::path& base) {
  using R = PickImageProfile::Result;
  s.Choice<R>(
      "result", p.result,
      {{"file", R::File}, {"base64", R::Base64}, {"nothing", R::Nothing}, {"none", R::NoAnswer}});
  s.Path("file", p.file, base);
  s.String("base64", p.base64);
  s.Seconds("delay", p.delay);
  s.RejectUnknown();
  // Checked only after both members are read, since it depends on the two together. The file
  // itself is not opened here.
  if (p.result == R::File && p.file.empty())
    Fail(s.Key("file"), "is required when result is \"file\"");
}

// Either one status word or a list of them.
std::vector<std::string> ReadWords(const Json& v, const std::string& key) {
  // "a" gives one word and ["a", "b"] gives two, in order; an empty list is refused, so the caller
  // gets at least one entry.
  std::vector<std::string> out;
  if (v.IsString()) {
    out.push_back(v.AsString());
  } else if (v.IsArray()) {
    for (const Json& item : v.AsArray()) {
      if (!item.IsString()) Fail(key, "must hold only strings");
      out.push_back(item.AsString());
    }
  } else {
    Fail(key, "must be a string or a list of strings");
  }
  if (out.empty()) Fail(key, "must not be empty");
  return out;
}

// Both "request" and "status" replace the default lists instead of adding to them.
void ReadInstaller(Section s, InstallerProfile& p) {
  if (const Json* v = s.Get("request")) p.request_statuses = ReadWords(*v, s.Key("request"));
  if (const Json* v = s.Get("status")) {
    std::string key = s.Key("status");
    // Without this the default "installer_opened" step would stay in front of the profile's own
    // steps.
    p.statuses.clear();
    if (v->IsString()) {
      p.statuses.push_back({v->AsString(), 0});
    } else if (v->IsArray()) {
      for (size_t i = 0; i < v->AsArray().size(); ++i) {
        // The index goes into the prefix, so a bad time in the second step is reported as
        // "installer.status[1].seconds".
        Section step(v->AsArray()[i], key + "[" + std::to_string(i) + "]");
        InstallStatusStep st;
        step.String("status", st.status);
        step.Seconds("seconds", st.seconds);
        step.RejectUnknown();
        // The String call above accepts a missing member silently, so the step has to be asked
        // again whether it had one.
        if (step.Get("status") == nullptr) Fail(step.Key("status"), "is required");
        p.statuses.push_back(std::move(st));
      }
    } else {
      Fail(key, "must be a string or a list of {\"status\", \"seconds\"} steps");
    }
    if (p.statuses.empty()) Fail(key, "must not be empty");
  }
  s.String("idle", p.idle_status);
  s.RejectUnknown();
}

// Takes a list of method names, which all get the default message, or an object from method name
// to message. A name repeated in the list just sets the same entry again.
void ReadRaises(const Json& v, std::map<std::string, std::string>& out) {
  const std::string default_message = "simulated failure";
  if (v.IsArray()) {
    for (const Json& item : v.AsArray()) {
      if (!item.IsString()) Fail("raises", "must hold only method names");
      if (!IsActivityMethod(item.AsString()))
        Fail("raises", "names \"" + item.AsString() + "\", which is no activity method");
      out[item.AsString()] = default_message;
    }
    return;
  }
  Section s(v, "raises");
  for (const auto& [method, message] : s.Members()) {
    // Names are checked before their values, so an unknown method is refused even when it is set
    // to false.
    if (!IsActivityMethod(method)) Fail("raises." + method, "is no activity method");
    if (message->IsString()) {
      out[method] = message->AsString();
    } else if (message->IsBool() && message->AsBool()) {
      // True asks for the default message; false and null match no branch that stores or fails, so
      // the method is left out of `out`.
      out[method] = default_message;
    } else if (!(message->IsBool() || message->IsNull())) {
      Fail("raises." + method, "must be a message text or true");
    }
  }
}

void ReadScreen(Section s, ScreenProfile& p) {
  s.Integer("width", p.width, 1, 16384);
  s.Integer("height", p.height, 1, 16384);
  // Each word is paired with itself, which makes Choice a plain list of allowed strings.
  s.Choice<std::string>("orientation", p.orientation,
                        {{"landscape", "landscape"}, {"portrait", "portrait"}});
  s.RejectUnknown();
}

void ReadMicrophone(Section s, MicrophoneProfile& p, const std::filesystem::path& base) {
  using S = MicrophoneProfile::Source;
  s.Choice<S>("source", p.source,
              {{"silence", S::Silence}, {"tone", S::Tone}, {"wav", S::WavFile}});
  s.Path("file", p.file, base);
  s.Number("frequency", p.frequency, 1, 20000);
  s.Number("amplitude", p.amplitude, 0, 1);
  s.RejectUnknown();
  // Needs both `source` and `file` read first, as in ReadPickImage.
  if (p.source == S::WavFile && p.file.empty())
    Fail(s.Key("file"), "is required when source is \"wav\"");
}

void ReadLocation(Section s, LocationProfile& p) {
  s.Bool("enabled", p.enabled);
  s.Number("latitude", p.latitude, -90, 90);
  s.Number("longitude", p.longitude, -180, 180);
  s.Number("accuracy", p.accuracy, 0, 1e7);
  s.Bool("fix", p.fix);
  s.Seconds("startup", p.startup);
  s.RejectUnknown();
}

// Any name is accepted as a key, so there is no RejectUnknown here; only the values are checked.
// "camera": 5 stores false in `out` and 5 in `delays`.
void ReadPermissions(Section s, std::map<std::string, bool>& out,
                     std::map<std::string, double>& delays) {
  for (const auto& [name, value] : s.Members()) {
    if (value->IsBool()) {
      out[name] = value->AsBool();
    } else if (value->IsString() &&
               (value->AsString() == "granted" || value->AsString() == "denied")) {
      out[name] = value->AsString() == "granted";
    } else if (value->IsNumber() && std::isfinite(value->AsDouble()) && value->AsDouble() >= 0 &&
               value->AsDouble() <= 86400) {
      // The false entry is needed beside the delay, because PermissionGranted takes an unlisted
      // permission as granted.
      out[name] = false;
      delays[name] = value->AsDouble();
    } else {
      Fail("permissions." + name,
           "must be \"granted\", \"denied\", true, false or the seconds until it is granted (0 to "
           "86400)");
    }
  }
}

// An absolute http or https URL with a host, and nothing in it that would
// need escaping.
bool IsWebUrl(const std::string& text) {
  // Index of the first character after the scheme: 7 for http, 8 for https. The scheme must be in
  // lower case.
  size_t host = 0;
  if (text.starts_with("http://")) {
    host = 7;
  } else if (text.starts_with("https://")) {
    host = 8;
  } else {
    return false;
  }
  if (host >= text.size() || text[host] == '/' || text[host] == ':') return false;
  // Read as unsigned char so that bytes from 0x80 up compare as large numbers and are refused,
  // instead of turning negative where char is signed.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

// Looks up the exact name. A permission waiting for its delay is listed as false and so is not
// granted here.
bool DeviceProfile::PermissionGranted(std::string_view name) const {
  auto it = permissions.find(std::string(name));
  return it == permissions.end() || it->second;
}

DeviceProfile DeviceProfile::Parse(std::string_view json_text,
                                   const std::filesystem::path& base_dir) {
  // Exact numbers: a hand-written 1e999 read as 0 would pass every range
  // check below.
  Json doc;
  try {
    doc = Json::ParseExact(json_text);
  } catch (const common::JsonNumberException& e) {
    // The offending number is cut to 40 characters so that an endless run of digits cannot swamp
    // the message.
    Fail(e.path().empty() ? "(profile)" : e.path(),
         "is a number the JSON model cannot hold as written (" + e.token().substr(0, 40) + ")");
  }
  DeviceProfile p;
  // Borrows `doc`, which therefore has to stay alive until the last read below.
  Section s(doc, "");
  s.String("name", p.name);
  s.Choice<std::string>(
      "platform", p.platform,
      {{"Android", "Android"}, {"iOS", "iOS"}, {"Windows", "Windows"}, {"Linux", "Linux"}});
  s.Number("battery", p.battery, 0, 100);
  s.String("room_id", p.room_id);
  s.Integer("installed_version_code", p.installed_version_code, INT64_MIN, INT64_MAX);
  s.Integer("version", p.version, INT32_MIN, INT32_MAX);
  s.String("clipboard", p.clipboard);
  // A section that is absent or null is skipped whole and keeps its defaults.
  if (const Json* v = s.Get("wechat")) ReadWeChat(Section(*v, "wechat"), p.wechat);
  if (const Json* v = s.Get("share")) ReadShare(Section(*v, "share"), p.share);
  if (const Json* v = s.Get("pick_image"))
    ReadPickImage(Section(*v, "pick_image"), p.pick_image, base_dir);
  if (const Json* v = s.Get("installer")) ReadInstaller(Section(*v, "installer"), p.installer);
  if (const Json* v = s.Get("raises")) ReadRaises(*v, p.raises);
  if (const Json* v = s.Get("screen")) ReadScreen(Section(*v, "screen"), p.screen);
  if (const Json* v = s.Get("microphone"))
    ReadMicrophone(Section(*v, "microphone"), p.microphone, base_dir);
  if (const Json* v = s.Get("location")) ReadLocation(Section(*v, "location"), p.location);
  if (const Json* v = s.Get("permissions"))
    ReadPermissions(Section(*v, "permissions"), p.permissions, p.permission_delays);
  if (const Json* v = s.Get("crash_report_url")) {
    if (!v->IsString() || !IsWebUrl(v->AsString()))
      Fail("crash_report_url", "must be an http or https URL");
    p.crash_report_url = v->AsString();
  }
  // Read through a local because the field is optional: a 0 in the profile is stored as 0, while
  // an absent key leaves the field unset, and the two mean different things.
  if (s.Get("script_budget")) {
    double budget = 0;
    s.Number("script_budget", budget, 0, 3600);
    p.script_budget = budget;
  }
  // A new top-level setting must be read above this line, or profiles that use it are refused.
  s.RejectUnknown();
  return p;
}

// Checks the kind and size before reading, so an oversized file is normally refused without being
// loaded. A file of exactly `max_bytes` passes. A missing file skips both checks and is left to
// ReadFile to report.
std::string ReadProfileFile(const std::filesystem::path& path, uintmax_t max_bytes) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw common::FormatException(path.string() + ": not a regular file");
  }
  if (std::filesystem::exists(status)) {
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // If the size cannot be had, the read goes ahead and the check on the text's length decides.
    if (!ec && size > max_bytes) {
      throw common::FormatException(path.string() + ": longer than " + std::to_string(max_bytes) +
                                    " bytes");
    }
  }
  std::string text = common::ReadFile(path);
  // It may have grown since it was measured.
  if (text.size() > max_bytes) {
    throw common::FormatException(path.string() + ": longer than " + std::to_string(max_bytes) +
                                  " bytes");
  }
  return text;
}

DeviceProfile DeviceProfile::Load(const std::filesystem::path& path) {
  std::string text = ReadProfileFile(path, kMaxProfileBytes);
  // Only parsing is inside the try: the FormatExceptions of ReadProfileFile already carry the path
  // and would otherwise show it twice.
  try {
    // For a bare "phone.json" the parent path is empty, so relative names in the profile stay
    // relative to the working directory.
    DeviceProfile profile = Parse(text, path.parent_path());
    // "phone.json" gives the name "phone"; a name written as "" is replaced too.
    if (profile.name.empty()) profile.name = path.stem().string();
    return profile;
  } catch (const common::FormatException& e) {
    throw common::FormatException(path.string() + ": " + e.what());
  }
}

}  // namespace host
