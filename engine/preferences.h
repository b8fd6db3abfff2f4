// The preference store: integers and strings by key, kept in memory and
// written to the persistent data directory only by an explicit Save, which
// replaces the file atomically (common::AtomicReplace). Loaded when the
// engine starts: a missing file is an empty store; a corrupt one is logged
// as a warning and treated as empty. Keys and values may hold any bytes.
//
// Static facade over the current engine's store. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace engine {

class PreferenceStore {
 public:
  explicit PreferenceStore(std::filesystem::path file);

  int32_t GetInt(const std::string& key, int32_t default_value) const;
  void SetInt(const std::string& key, int32_t value);
  std::string GetString(const std::string& key, const std::string& default_value) const;
  void SetString(const std::string& key, std::string value);
  bool HasKey(const std::string& key) const;
  void DeleteKey(const std::string& key);
  void DeleteAll();
  // Throws IOException when the file cannot be written.
  void Save() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  void Load();

  std::filesystem::path file_;
  std::map<std::string, std::variant<int32_t, std::string>> values_;
};

class Preferences {
 public:
  // A key holding a string reads as the default through GetInt, and the
  // other way round.
  static int32_t GetInt(const std::string& key, int32_t default_value = 0);
  static void SetInt(const std::string& key, int32_t value);
  static std::string GetString(const std::string& key, const std::string& default_value = "");
  static void SetString(const std::string& key, std::string value);
  static bool HasKey(const std::string& key);
  static void DeleteKey(const std::string& key);
  static void DeleteAll();
  static void Save();
};

}  // namespace engine
