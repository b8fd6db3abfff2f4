// Fresh directories under the system's temporary directory, for tests and
// benchmarks: each name is new (mkdtemp), so test programs running at the
// same time, or the same test in two build folders, never share one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace engine_test {

// Makes an empty directory named `prefix` and six random characters; the
// caller removes it.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A directory made by MakeTempDir, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir("engine-test-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace engine_test
