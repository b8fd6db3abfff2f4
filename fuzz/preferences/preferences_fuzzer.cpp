// Any bytes found as the preference file load without a crash (a corrupt
// file is an empty store), and what a store saves is a fixed point: saving
// what was loaded from a saved file writes the same bytes again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/atomic_file.h"
#include "engine/log.h"
#include "engine/preferences.h"

namespace {

std::filesystem::path ScratchFile() {
  const char* shm = "/dev/shm";
  std::filesystem::path dir =
      std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
  return dir / ("roomshell-fuzz-preferences-" + std::to_string(::getpid()) + ".txt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = [] {
    engine::Log::SetStderrLevel(engine::LogLevel::None);
    return ScratchFile();
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  engine::PreferenceStore loaded(file);
  (void)loaded.GetInt("music", 50);
  (void)loaded.GetString("name", "");
  loaded.Save();
  const std::string first = common::ReadFile(file);
  engine::PreferenceStore again(file);
  again.Save();
  if (common::ReadFile(file) != first) std::abort();
  return 0;
}
