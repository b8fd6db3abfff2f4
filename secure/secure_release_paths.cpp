// The two path rules every name inside a release passes.
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "secure/secure_release_crypto.h"

namespace {

bool HasForbiddenCharacter(std::string_view path) {
  return path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string SecureReleaseCrypto::SafePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || HasForbiddenCharacter(path) ||
      (path.size() > MaxPathLength && common::Utf16Length(path) > MaxPathLength)) {
    throw common::InvalidDataException("Unsafe package path");
  }
  size_t begin = 0;
  for (;;) {
    size_t end = path.find('/', begin);
    std::string_view segment = path.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (segment.empty() || segment == "." || segment == "..") {
      throw common::InvalidDataException("Unsafe package segment");
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return std::string(path);
}

std::string SecureReleaseCrypto::LuaPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || HasForbiddenCharacter(path)) {
    throw common::InvalidDataException("Unsafe Lua path");
  }
  std::string joined;
  size_t begin = 0;
  for (;;) {
    size_t end = path.find('/', begin);
    std::string_view segment = path.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (segment == "..") throw common::InvalidDataException("Lua parent traversal rejected");
    if (!segment.empty() && segment != ".") {
      if (!joined.empty()) joined += '/';
      joined += segment;
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return SafePath(joined);
}
