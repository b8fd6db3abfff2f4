// The two path rules every name inside a release passes.
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

namespace {

bool IsForbidden(char c) { return c == '\\' || c == ':' || c == '\0'; }

}  // namespace

void SecureReleaseCrypto::CheckSafePath(std::string_view path) {
  // The byte count is the cheap first test; UTF-16 units are counted only for a path longer than
  // the limit in bytes.
  if (path.empty() || path.front() == '/' ||
      (path.size() > MaxPathLength && common::Utf16Length(path) > MaxPathLength)) {
    throw common::InvalidDataException("Unsafe package path");
  }
  // One pass: forbidden characters anywhere are reported before any segment.
  const char* bad_segment = nullptr;
  size_t segment_start = 0;
  // Runs one step past the end so that the last segment is closed like the others. In "a/.." the
  // step at i = 4 sees a segment of length 2 starting at 2 and marks it.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && IsForbidden(path[i])) {
      throw common::InvalidDataException("Unsafe package path");
    }
    if (i == path.size() || path[i] == '/') {
      const size_t n = i - segment_start;
      if (bad_segment == nullptr &&
          (n == 0 || (n == 1 && path[segment_start] == '.') ||
           (n == 2 && path[segment_start] == '.' && path[segment_start + 1] == '.'))) {
        bad_segment = "Unsafe package segment";
      }
      segment_start = i + 1;
    }
  }
  if (bad_segment != nullptr) throw common::InvalidDataException(bad_segment);
}

std::string SecureReleaseCrypto::SafePath(std::string_view path) {
  CheckSafePath(path);
  return std::string(path);
}

std::string SecureReleaseCrypto::LuaPath(std::string_view path) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  if (path.empty() || path.front() == '/' ||
      path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    throw common::InvalidDataException("Unsafe Lua path");
  }
  // Kept segments are joined by single slashes, so "./a//b/" becomes "a/b".
  std::string joined;
  size_t begin = 0;
  for (;;) {
    size_t end = path.find('/', begin);
    std::string_view segment =
        path.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (segment == "..") throw common::InvalidDataException("Lua parent traversal rejected");
    if (!segment.empty() && segment != ".") {
      if (!joined.empty()) joined += '/';
      joined += segment;
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  // A path such as "./." leaves nothing joined, and SafePath then rejects the empty result. The
  // length limit is applied here too, to the normal form.
  return SafePath(joined);
}

}  // namespace roomshell
