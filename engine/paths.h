// The directories of the current engine, as given in EngineOptions, without
// a trailing slash (callers append "/..." to them).
//   persistentDataPath  writable, survives restarts (caches, preferences)
//   installedDataPath   read-only files installed with the client
//   dataPath            the application's own data folder
#pragma once

#include <string>

namespace engine {

class Paths {
 public:
  static std::string persistentDataPath();
  static std::string installedDataPath();
  static std::string dataPath();
};

}  // namespace engine
