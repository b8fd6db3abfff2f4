/*
 * Reduces an error's message and traceback to a fixed-width key: Of hashes what Text assembles,
 * and Text passes the message and each frame it keeps through Mask. Text asks for digit masking in
 * the message but not in the frames, so "f.lua:12" and "f.lua:90" remain different places.
 */
#include "common/error_signature.h"

#include <cstdint>

namespace common {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWordChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string_view TrimLeft(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

std::string ErrorSignature::Mask(std::string_view text, bool digits) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const bool word_before = i > 0 && IsWordChar(text[i - 1]) && !IsDigit(text[i - 1]);
    // Tested before plain digits, or the leading 0 of "0x55d0" could be taken as a number of its
    // own. At least one hex digit must follow the "x".
    if (text[i] == '0' && i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        IsHex(text[i + 2])) {
      size_t end = i + 2;
      while (end < text.size() && IsHex(text[end])) ++end;
      out += "0x?";
      i = end;
    } else if (digits && IsDigit(text[i]) && !word_before) {
      size_t end = i;
      while (end < text.size() && IsDigit(text[end])) ++end;
      out += '#';
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ErrorSignature::Text(std::string_view message, std::string_view traceback) {
  std::string text = Mask(message, true);
  int frames = 0;
  bool leading = true;
  while (!traceback.empty() && frames < kTopFrames) {
    const size_t nl = traceback.find('\n');
    std::string_view line = TrimLeft(traceback.substr(0, nl));
    traceback.remove_prefix(nl == std::string_view::npos ? traceback.size() : nl + 1);
    if (line.empty() || line == "stack traceback:") continue;
    // Only "[C]:" lines ahead of the first kept frame are dropped; a later one is kept and counts
    // towards kTopFrames.
    if (leading && line.starts_with("[C]:")) continue;
    leading = false;
    text += '\n';
    text += Mask(line, false);
    ++frames;
  }
  return text;
}

std::string ErrorSignature::Of(std::string_view message, std::string_view traceback) {
  uint64_t hash = 14695981039346656037ull;
  // Unsigned, so a byte above 127 is mixed in as 128 to 255 and not sign-extended over the upper
  // bits.
  for (unsigned char c : Text(message, traceback)) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, lowest four bits first, so a hash of 0x1f gives
  // "000000000000001f".
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return out;
}

}  // namespace common
