/*
 * Reads dotted version text into three 32-bit numbers and keeps the text and the numbers side by
 * side. Construction is all or nothing: unless exactly three parts parse, the members keep their
 * initial values. Changing a number through a setter rebuilds the text, while ReadVersion picks a
 * single part out of text of any length.
 */
#include "app/version.h"

#include <vector>

namespace roomshell {

namespace {

// The characters the platform's integer parse skips around a number.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Empty parts are kept, so "1..2" gives "1", "" and "2", and text without a dot gives one part.
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Accepts blanks around the number and one sign: " -5 " gives -5, while "+-5", "1 2" and a lone
// sign give nothing.
std::optional<int32_t> ParseInt32(std::string_view part) {
  while (!part.empty() && IsBlank(part.front())) part.remove_prefix(1);
  while (!part.empty() && IsBlank(part.back())) part.remove_suffix(1);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  // Accumulate as a magnitude so INT32_MIN parses and a second sign fails.
  int64_t magnitude = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Checked on every digit, so long input stops well before the 64-bit value could overflow. The
    // limit of 2147483648 admits INT32_MIN; the same magnitude without a minus is refused after
    // the loop.
    if (magnitude > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

Version::Version(std::string_view text) {
  if (auto numbers = ReadVersionArray(text)) {
    // The text is kept as written, so "01.2.3" keeps its leading zero until a setter changes a
    // number.
    _version = std::string(text);
    _max_version = (*numbers)[0];
    _min_version = (*numbers)[1];
    _pack_version = (*numbers)[2];
  }
}

const Version& Version::DEFUALT() {
  static const Version value("1.0.0");
  return value;
}

std::optional<std::array<int32_t, 3>> Version::ReadVersionArray(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> parts = SplitDots(text);
  if (parts.size() != 3) return std::nullopt;
  std::array<int32_t, 3> numbers{};
  for (size_t i = 0; i < 3; ++i) {
    std::optional<int32_t> n = ParseInt32(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  return numbers;
}

int32_t Version::ReadVersion(std::string_view text, int index) {
  if (text.empty() || index < 0) return -1;
  std::vector<std::string_view> parts = SplitDots(text);
  if (static_cast<size_t>(index) >= parts.size()) return -1;
  return ParseInt32(parts[static_cast<size_t>(index)]).value_or(-1);
}

void Version::set_max_version(int32_t value) {
  // An unchanged value returns early and so leaves the original spelling of the text alone.
  if (value == _max_version) return;
  _max_version = value;
  Rebuild();
}

void Version::set_min_version(int32_t value) {
  if (value == _min_version) return;
  _min_version = value;
  Rebuild();
}

void Version::set_pack_version(int32_t value) {
  if (value == _pack_version) return;
  _pack_version = value;
  Rebuild();
}

void Version::FillData(const Version& other) {
  set_max_version(other._max_version);
  set_min_version(other._min_version);
  set_pack_version(other._pack_version);
  // Copied last, because the setters above may have rebuilt the text and lost the other version's
  // spelling.
  _version = other._version;
}

bool Version::ContainAll(const Version& other) const {
  return _max_version != other._max_version || _min_version != other._min_version ||
         _pack_version != other._pack_version;
}

void Version::Rebuild() {
  _version = std::to_string(_max_version) + "." + std::to_string(_min_version) + "." +
             std::to_string(_pack_version);
}

}  // namespace roomshell
