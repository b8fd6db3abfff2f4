// Independent checks of written picture files: the JPEG decoder of the
// system's djpeg and the QR reader zbarimg, run as programs, so a file the
// engine writes is judged by code other than the engine's own codecs.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace engine_test {

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs `command` through the shell and collects its standard output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string ShellQuoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// The size djpeg decodes the JPEG file to, or none when it refuses it.
inline std::optional<std::pair<int, int>> JpegSizeByDjpeg(const std::filesystem::path& file) {
  CommandResult r = RunCommand("djpeg -pnm " + ShellQuoted(file) + " 2>/dev/null");
  if (r.exit_code != 0) return std::nullopt;
  std::istringstream header(r.output);
  std::string magic;
  int width = 0, height = 0, max = 0;
  header >> magic >> width >> height >> max;
  if (!header || (magic != "P6" && magic != "P5") || max != 255) return std::nullopt;
  return std::pair{width, height};
}

// The picture djpeg decodes the JPEG file to: size and RGB bytes, top row
// first; none when it refuses it.
struct DecodedPicture {
  int width = 0, height = 0;
  std::string rgb;
  // The colour at (x, y) from the top-left corner, as bytes.
  std::array<int, 3> At(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

inline std::optional<DecodedPicture> PictureByDjpeg(const std::filesystem::path& file) {
  CommandResult r = RunCommand("djpeg -pnm " + ShellQuoted(file) + " 2>/dev/null");
  if (r.exit_code != 0) return std::nullopt;
  std::istringstream header(r.output);
  std::string magic;
  DecodedPicture picture;
  int max = 0;
  header >> magic >> picture.width >> picture.height >> max;
  if (!header || magic != "P6" || max != 255) return std::nullopt;
  size_t start = static_cast<size_t>(header.tellg()) + 1;  // one white-space byte
  size_t size = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3;
  if (r.output.size() < start + size) return std::nullopt;
  picture.rgb = r.output.substr(start, size);
  return picture;
}

// The texts of the QR codes zbarimg finds in the picture file (one a line,
// without the symbology prefix); none when it finds none.
inline std::optional<std::string> QrTextByZbar(const std::filesystem::path& file) {
  CommandResult r = RunCommand("zbarimg --quiet --raw -Sdisable -Sqrcode.enable " +
                               ShellQuoted(file) + " 2>/dev/null");
  if (r.exit_code != 0) return std::nullopt;
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

}  // namespace engine_test
