// Text encodings used across the shell: standard base64 with padding,
// lower-case hex, URL percent-encoding, and UTF-16 code-unit lengths of UTF-8
// text (limits that the release formats count in UTF-16 code units are
// counted with these).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

using Bytes = std::vector<uint8_t>;

std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);
// Standard alphabet with '=' padding; white space between groups is ignored.
// Anything else malformed throws FormatException.
Bytes Base64Decode(std::string_view text);

std::string HexLower(std::span<const uint8_t> data);

// `text` with every byte but the unreserved ones of a URL (ASCII letters and
// digits, "-", ".", "_", "~") and those in `also_plain` written as "%XX",
// upper-case hex.
std::string PercentEncode(std::string_view text, std::string_view also_plain = {});

// Number of UTF-16 code units of `utf8` (a supplementary character counts 2).
// Invalid sequences count one unit per offending byte, as a decoder that
// replaces them would.
size_t Utf16Length(std::string_view utf8);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace common
