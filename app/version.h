// Version: the shell's three-part version number "max.min.pack" (for example
// "1.1.0"), used for the application version, module versions and by Lua.
//
// A Version is in one of three states:
// - parsed: the numbers came from the text, and ToString() returns that text
//   exactly as it was passed in (white space included);
// - rebuilt: a number was changed through a setter, and the text is the
//   canonical "{max}.{min}.{pack}" of the three current numbers;
// - invalid: the text did not parse; the numbers are -1 and the text is
//   "0.0.0" (text and numbers disagree; comparisons use the numbers).
//
// A text parses when it has exactly three "."-separated parts, each a
// decimal 32-bit signed integer with optional surrounding white space and
// one optional leading sign.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roomshell {

class Version {
 public:
  // Starts invalid; takes the numbers and the verbatim text when `text`
  // parses. An empty text (the script API's nil) is invalid.
  explicit Version(std::string_view text);

  // "1.0.0", created once.
  static const Version& DEFUALT();

  // The three numbers of `text`, or none when it is empty, does not have
  // exactly three parts, or any part does not parse.
  static std::optional<std::array<int32_t, 3>> ReadVersionArray(std::string_view text);
  // The number at `index` of the "."-separated parts of `text`; -1 when the
  // index is out of range or that part does not parse.
  static int32_t ReadVersion(std::string_view text, int index);

  int32_t max_version() const { return _max_version; }
  int32_t min_version() const { return _min_version; }
  int32_t pack_version() const { return _pack_version; }
  // Setting a different value rebuilds the text from the three numbers;
  // setting the current value changes nothing (the text stays verbatim).
  void set_max_version(int32_t value);
  void set_min_version(int32_t value);
  void set_pack_version(int32_t value);

  // Makes this exactly `other`: numbers through the setters, then the text
  // verbatim (so an invalid `other` makes this invalid).
  void FillData(const Version& other);

  // True when any of the three numbers differs from `other`'s: an
  // inequality test despite its name. Texts are not compared.
  bool ContainAll(const Version& other) const;

  const std::string& ToString() const { return _version; }

 private:
  void Rebuild();

  int32_t _max_version = -1;
  int32_t _min_version = -1;
  int32_t _pack_version = -1;
  std::string _version = "0.0.0";
};

}  // namespace roomshell
