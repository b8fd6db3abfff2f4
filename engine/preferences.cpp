/*
 * Holds typed key-value preferences in memory and mirrors them to a text file. The constructor
 * loads the file once; setters and deletes touch just the map, and Save writes the whole map back.
 * Loading is all or nothing: a file that cannot be read or parsed gives an empty store and a
 * warning, not an exception. The static Preferences methods forward to the store owned by the
 * current engine.
 */
#include "engine/preferences.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/engine.h"
#include "engine/log.h"

// File format: a header line, then one entry per line:
//   "i" TAB key TAB decimal-int32
//   "s" TAB key TAB value
// with backslash, tab, line feed and carriage return in keys and string
// values escaped as \\ \t \n \r. Anything else makes the file corrupt.

namespace engine {

namespace {

// Compared as a whole line, so a file with a different number here is refused as corrupt.
constexpr std::string_view kHeader = "roomshell-preferences 1";

// Leaves no raw tab or line break in the output, which lets the parser split on those bytes
// without looking at escapes.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

// Reverses AppendEscaped. On failure *out may hold a partial result, so callers drop it.
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    // Steps onto the character after the backslash; a backslash at the very end has none and is an
    // error.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

using Values = std::map<std::string, std::variant<int32_t, std::string>>;

bool ParseLine(std::string_view line, Values* values) {
  // The kind must be exactly one character followed by a tab.
  if (line.size() < 2 || line[1] != '\t') return false;
  char kind = line[0];
  line.remove_prefix(2);
  // A tab inside the key was written as an escape, so the first raw tab ends the key.
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  std::string key;
  if (!Unescape(line.substr(0, tab), &key)) return false;
  std::string_view raw = line.substr(tab + 1);
  if (kind == 'i') {
    int32_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught
    // by the end check; 2147483648 does not fit and sets ec. If a key occurs twice, the later line
    // wins.
    if (ec != std::errc() || end != raw.data() + raw.size() || raw.empty()) return false;
    (*values)[key] = v;
    return true;
  }
  if (kind == 's') {
    std::string v;
    if (!Unescape(raw, &v)) return false;
    (*values)[key] = std::move(v);
    return true;
  }
  return false;
}

// May leave entries in *values when it fails, so Load passes a scratch map.
bool Parse(std::string_view text, Values* values) {
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // This also rejects a file cut off in the middle of its last line.
    if (end == std::string_view::npos) return false;  // every line ends with a line feed
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      if (line != kHeader) return false;
      header = false;
      continue;
    }
    if (!ParseLine(line, values)) return false;
  }
  // Still true for an empty text, which is therefore corrupt; a header alone is a valid empty
  // store.
  return !header;
}

}  // namespace

PreferenceStore::PreferenceStore(std::filesystem::path file) : file_(std::move(file)) { Load(); }

void PreferenceStore::Load() {
  values_.clear();
  std::string text;
  try {
    text = common::ReadFile(file_);
  } catch (const common::FileNotFoundException&) {
    // No file yet is the normal first run, so it passes without a warning.
    return;
  } catch (const std::exception& e) {
    Log::Warning("Preferences could not be read (" + std::string(e.what()) + "); starting empty");
    return;
  }
  Values parsed;
  if (!Parse(text, &parsed)) {
    Log::Warning("Preferences file " + file_.string() + " is corrupt; starting empty");
    return;
  }
  // Replaced after the full parse, so a bad line near the end cannot leave half the entries
  // loaded.
  values_ = std::move(parsed);
}

int32_t PreferenceStore::GetInt(const std::string& key, int32_t default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  // A key stored as a string yields the default here; no conversion is tried. GetString treats
  // integers likewise.
  const auto* v = std::get_if<int32_t>(&it->second);
  return v ? *v : default_value;
}

// Replaces the old value whatever its type, so a key has one type at a time.
void PreferenceStore::SetInt(const std::string& key, int32_t value) { values_[key] = value; }

std::string PreferenceStore::GetString(const std::string& key,
                                       const std::string& default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  const auto* v = std::get_if<std::string>(&it->second);
  return v ? *v : default_value;
}

void PreferenceStore::SetString(const std::string& key, std::string value) {
  values_[key] = std::move(value);
}

bool PreferenceStore::HasKey(const std::string& key) const { return values_.contains(key); }
void PreferenceStore::DeleteKey(const std::string& key) { values_.erase(key); }
void PreferenceStore::DeleteAll() { values_.clear(); }

// Writes what Parse accepts: the header, then each entry ended by a line feed, the last one
// included. Errors from the write are not caught here, unlike those in Load.
void PreferenceStore::Save() const {
  std::string text(kHeader);
  text += '\n';
  for (const auto& [key, value] : values_) {
    if (const auto* i = std::get_if<int32_t>(&value)) {
      text += "i\t";
      AppendEscaped(text, key);
      text += '\t';
      text += std::to_string(*i);
    } else {
      text += "s\t";
      AppendEscaped(text, key);
      text += '\t';
      AppendEscaped(text, std::get<std::string>(value));
    }
    text += '\n';
  }
  // The text is complete before the file is touched.
  common::AtomicReplace(file_, text);
}

namespace {
// Looked up on each call, so the facade follows a change of engine and needs a current one.
PreferenceStore& Store() { return Engine::Current().preferences(); }
}  // namespace

int32_t Preferences::GetInt(const std::string& key, int32_t default_value) {
  return Store().GetInt(key, default_value);
}
void Preferences::SetInt(const std::string& key, int32_t value) { Store().SetInt(key, value); }
std::string Preferences::GetString(const std::string& key, const std::string& default_value) {
  return Store().GetString(key, default_value);
}
void Preferences::SetString(const std::string& key, std::string value) {
  Store().SetString(key, std::move(value));
}
bool Preferences::HasKey(const std::string& key) { return Store().HasKey(key); }
void Preferences::DeleteKey(const std::string& key) { Store().DeleteKey(key); }
void Preferences::DeleteAll() { Store().DeleteAll(); }
void Preferences::Save() { Store().Save(); }

}  // namespace engine
