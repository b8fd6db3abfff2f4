/*
 * Reads the directories from the current engine's options on each call, so nothing is cached
 * across engines.
 */
#include "engine/paths.h"

#include "engine/engine.h"

namespace engine {

namespace {

// Turns "/data//" into "/data" but leaves a lone "/" as the root.
std::string Text(const std::filesystem::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string Paths::persistentDataPath() {
  return Text(Engine::Current().options().persistent_data_path);
}
std::string Paths::installedDataPath() {
  return Text(Engine::Current().options().installed_data_path);
}
std::string Paths::dataPath() {
  const auto& o = Engine::Current().options();
  // An unset data path falls back to the installed one.
  return Text(o.data_path.empty() ? o.installed_data_path : o.data_path);
}

}  // namespace engine
