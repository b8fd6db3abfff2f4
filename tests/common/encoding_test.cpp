/*
 * Checks the text encoders and decoders against fixed pairs, along with UTF-16 length counting,
 * UTF-8 validation and the names given to error types.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace {

// Lengths 0 to 4 cover each remainder modulo 3: "abcd" is one full group plus one byte, hence the
// two padding signs.
TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::Base64Encode(c.plain), c.encoded);
    auto decoded = common::Base64Decode(c.encoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain);
  }
}

// Padding may stand only at the end and must complete a group of four; a lone "A" carries six
// bits, less than a byte. Whitespace is skipped wherever it stands.
TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"YQ=", "Y===", "YQ==YQ==", "Y=Q=", "YW*=", "A"}) {
    EXPECT_THROW(common::Base64Decode(bad), common::FormatException) << bad;
  }
  auto spaced = common::Base64Decode(" YW\nJj ");
  EXPECT_EQ(std::string(spaced.begin(), spaced.end()), "abc");
}

TEST(Hex, LowerCase) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0xff};
  EXPECT_EQ(common::HexLower(bytes), "00ab7fff");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndTheOnesAskedFor) {
  struct Case {
    std::string text;
    const char* also_plain;
    const char* encoded;
  };
  // Bytes are escaped one at a time, so a two-byte character gives two escapes. The text with a
  // NUL needs its explicit length, or it would end at "a".
  const Case cases[] = {
      {"Az09-._~", "", "Az09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"/data/my file.wav", "/", "/data/my%20file.wav"},
      {std::string("a\0b", 3), "", "a%00b"},
      {"\xc3\xa9\xff", "", "%C3%A9%FF"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(common::PercentEncode(c.text, c.also_plain), c.encoded);
  }
}

TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(common::Utf16Length(""), 0u);
  EXPECT_EQ(common::Utf16Length("abc"), 3u);
  EXPECT_EQ(common::Utf16Length("更新"), 2u);              // BMP: one unit each
  EXPECT_EQ(common::Utf16Length("\xF0\x9F\x98\x80"), 2u);  // U+1F600: a surrogate pair
  // The literal is split because a hex escape would otherwise take the "a" as a further digit.
  EXPECT_EQ(common::Utf16Length("\xFF"
                                "a"),
            2u);  // invalid byte counts one
  EXPECT_TRUE(common::IsValidUtf8("更新"));
  EXPECT_FALSE(common::IsValidUtf8("\xC0\x80"));  // overlong NUL
}

TEST(Errors, TypeNames) {
  EXPECT_EQ(common::ErrorTypeName(common::CryptographicException("x")), "CryptographicException");
  EXPECT_EQ(common::ErrorTypeName(common::FileNotFoundException("x")), "FileNotFoundException");
  // A type from outside the common errors falls back to the plain name.
  EXPECT_EQ(common::ErrorTypeName(std::runtime_error("x")), "Exception");
}

}  // namespace
