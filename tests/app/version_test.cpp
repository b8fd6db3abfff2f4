/*
 * Pins down how a three-number version is read from text, shown, changed, copied and compared. The
 * parameterised suite passes each text to both the constructor and ReadVersionArray, so the two
 * must agree on what is valid. The other tests show that numbers and text are separate state: the
 * text stays as it was given until a setter really changes a number.
 */
#include "app/version.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace roomshell {

namespace {

struct ParseCase {
  const char* text;
  bool valid;
  std::array<int32_t, 3> numbers;
  const char* shown;  // what ToString() returns
};

class VersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParse, NumbersAndTextFollowTheParseRule) {
  const ParseCase& c = GetParam();
  Version v(c.text);
  EXPECT_EQ(v.max_version(), c.numbers[0]);
  EXPECT_EQ(v.min_version(), c.numbers[1]);
  EXPECT_EQ(v.pack_version(), c.numbers[2]);
  EXPECT_EQ(v.ToString(), c.shown);
  EXPECT_EQ(Version::ReadVersionArray(c.text).has_value(), c.valid);
}

// The numbers an invalid text leaves behind. Its shown text is 0.0.0 all the same, so only the
// numbers tell it apart from a real "0.0.0".
constexpr std::array<int32_t, 3> kInvalid{-1, -1, -1};

// Whitespace around a part, one sign and leading zeros are accepted, and the shown text keeps
// them. Each part must fit in 32 bits: 2147483647 passes, while 2147483648 makes the whole version
// invalid instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionParse,
    ::testing::Values(
        ParseCase{"1.1.0", true, {1, 1, 0}, "1.1.0"},
        ParseCase{" 1.2.3", true, {1, 2, 3}, " 1.2.3"},
        ParseCase{"1 . 2 .\t3\n", true, {1, 2, 3}, "1 . 2 .\t3\n"},
        ParseCase{"1.-2.3", true, {1, -2, 3}, "1.-2.3"},
        ParseCase{"+1.01.007", true, {1, 1, 7}, "+1.01.007"},
        ParseCase{"2147483647.-2147483648.0",
                  true,
                  {INT32_MAX, INT32_MIN, 0},
                  "2147483647.-2147483648.0"},
        ParseCase{"2147483648.0.0", false, kInvalid, "0.0.0"},
        ParseCase{"-2147483649.0.0", false, kInvalid, "0.0.0"},
        ParseCase{"1.2", false, kInvalid, "0.0.0"}, ParseCase{"1.2.3.4", false, kInvalid, "0.0.0"},
        ParseCase{"1.2.x", false, kInvalid, "0.0.0"}, ParseCase{"1..3", false, kInvalid, "0.0.0"},
        ParseCase{"1.2.", false, kInvalid, "0.0.0"}, ParseCase{"1.+-2.3", false, kInvalid, "0.0.0"},
        ParseCase{"1.2 3.4", false, kInvalid, "0.0.0"},
        ParseCase{"0x1.2.3", false, kInvalid, "0.0.0"},
        ParseCase{"1.2.3 ", true, {1, 2, 3}, "1.2.3 "}, ParseCase{"", false, kInvalid, "0.0.0"}));

TEST(VersionReadVersion, PicksOnePartOrMinusOne) {
  struct {
    const char* text;
    int index;
    int32_t expected;
  } cases[] = {
      {"3.4.5", 1, 4}, {"3.4", 2, -1}, {"3.4.5", -1, -1}, {"3.x.5", 1, -1},
      {"3.x.5", 2, 5}, {"", 0, -1},    {"7", 0, 7},       {"1.2.3.4", 3, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version::ReadVersion(c.text, c.index), c.expected) << c.text << " @" << c.index;
  }
}

TEST(VersionSetters, ChangingANumberRebuildsTheText) {
  Version v(" 1.1.0");
  v.set_pack_version(0);  // same value: the verbatim text stays
  EXPECT_EQ(v.ToString(), " 1.1.0");
  v.set_pack_version(5);
  EXPECT_EQ(v.ToString(), "1.1.5");
  // Going back to the old number does not bring back the old text, so the leading space is gone.
  v.set_pack_version(0);
  EXPECT_EQ(v.ToString(), "1.1.0");
  v.set_max_version(3);
  v.set_min_version(-4);
  EXPECT_EQ(v.ToString(), "3.-4.0");
}

TEST(VersionSetters, InvalidVersionRebuildsFromMinusOnes) {
  Version v("bad");
  v.set_max_version(2);
  // The untouched parts keep their -1 and are written out as numbers.
  EXPECT_EQ(v.ToString(), "2.-1.-1");
}

TEST(VersionFillData, CopiesNumbersAndVerbatimText) {
  Version target("1.1.0");
  target.FillData(Version(" 2.3.4"));
  EXPECT_EQ(target.ToString(), " 2.3.4");
  EXPECT_EQ(target.max_version(), 2);
  EXPECT_EQ(target.min_version(), 3);
  EXPECT_EQ(target.pack_version(), 4);

  // An invalid source overwrites the target too, so nothing of 2.3.4 survives.
  target.FillData(Version("not a version"));
  EXPECT_EQ(target.ToString(), "0.0.0");
  EXPECT_EQ(target.max_version(), -1);
  EXPECT_EQ(target.min_version(), -1);
  EXPECT_EQ(target.pack_version(), -1);
}

// Numbers alone decide. "x" and "y" are both -1, -1, -1 and so do not differ, while "x" and
// "0.0.0" show the same text but do.
TEST(VersionContainAll, IsTrueWhenAnyNumberDiffers) {
  struct {
    const char* a;
    const char* b;
    bool expected;
  } cases[] = {
      {"1.1.0", "1.01.0", false},  // equal numbers, different texts
      {"1.1.0", "1.1.0", false},  {"1.1.0", "2.1.0", true}, {"1.1.0", "1.2.0", true},
      {"1.1.0", "1.1.1", true},   {"x", "y", false},        {"x", "0.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version(c.a).ContainAll(Version(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(VersionDefault, IsOneZeroZero) {
  EXPECT_EQ(Version::DEFUALT().ToString(), "1.0.0");
  EXPECT_FALSE(Version::DEFUALT().ContainAll(Version("1.0.0")));
}

}  // namespace

}  // namespace roomshell
