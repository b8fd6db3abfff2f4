/*
 * Pins down the JSON value model in both directions: which type each number token becomes, how
 * values are written back, and which texts are refused. Most tests parse a text and inspect the
 * value, or write a value and parse the result to see that nothing was lost. Parse and ParseExact
 * share one grammar but differ on numbers the model cannot hold: the first substitutes a value,
 * the second throws and names the place.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

using common::Json;

// The spelling picks the type, not the size of the value: "1.5e3" is the double 1500, while "1e5"
// has no decimal point and becomes the integer 0. Integers take the narrowest of 32 and 64 bits
// that holds them. 9007199254740993 is 2^53 + 1, so it is kept as an Int64 but rounds to
// 9007199254740992 when read as a double.
TEST(JsonNumbers, TokensBecomeTheTypesOfTheValueModel) {
  // 400 nines lie beyond the largest double, about 1.8e308, so the form with ".5" overflows to
  // infinity.
  const std::string huge_digits(400, '9');
  struct Case {
    std::string text;
    Json::Type type;
    double value;
  } cases[] = {
      {"0", Json::Type::Int32, 0},
      {"-0", Json::Type::Int32, 0},
      {"2147483647", Json::Type::Int32, 2147483647.0},
      {"-2147483648", Json::Type::Int32, -2147483648.0},
      {"2147483648", Json::Type::Int64, 2147483648.0},
      {"-2147483649", Json::Type::Int64, -2147483649.0},
      {"9007199254740993", Json::Type::Int64, 9007199254740992.0},
      {"9223372036854775807", Json::Type::Int64, 9223372036854775807.0},
      // Not a valid 64-bit integer: out of range or an exponent form gives 0.
      {"9223372036854775808", Json::Type::Int32, 0},
      {"-9223372036854775809", Json::Type::Int32, 0},
      {"1e5", Json::Type::Int32, 0},
      {"1E+2", Json::Type::Int32, 0},
      {"-3e-1", Json::Type::Int32, 0},
      {"1e400", Json::Type::Int32, 0},
      {huge_digits, Json::Type::Int32, 0},
      // A decimal point makes a double, exponent or not.
      {"1.0", Json::Type::Double, 1.0},
      {"-0.5", Json::Type::Double, -0.5},
      {"1.5e3", Json::Type::Double, 1500.0},
      {"2.5E-3", Json::Type::Double, 0.0025},
      {"1.0e400", Json::Type::Double, std::numeric_limits<double>::infinity()},
      {"-1.0e400", Json::Type::Double, -std::numeric_limits<double>::infinity()},
      {"1.0e-400", Json::Type::Double, 0.0},
      {huge_digits + ".5", Json::Type::Double, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    Json v = Json::Parse(c.text);
    // The cut keeps the 400-digit cases from flooding a failure message.
    EXPECT_EQ(v.type(), c.type) << c.text.substr(0, 40);
    EXPECT_EQ(v.AsDouble(), c.value) << c.text.substr(0, 40);
  }
  // Numbers beyond what the library reader takes keep their neighbours and
  // the strings around them intact, and malformed ones stay errors.
  Json mixed = Json::Parse(R"({"big": [1e999, 2.5, "1e999", 17, -1.0e999], "n": 123})");
  const auto& big = mixed.At("big").AsArray();
  // 1e999 has no decimal point and so gives the integer 0, while -1.0e999 further on has one and
  // gives minus infinity. The quoted "1e999" between them must stay a string.
  EXPECT_EQ(big[0], Json(int32_t{0}));
  EXPECT_EQ(big[1], Json(2.5));
  EXPECT_EQ(big[2], Json("1e999"));
  EXPECT_EQ(big[3], Json(17));
  EXPECT_EQ(big[4].AsDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(mixed.At("n").AsInt32(), 123);
  // A fraction after the exponent is not JSON. Special handling of huge numbers must not let such
  // a token through.
  EXPECT_THROW(Json::Parse("[1e9999.5]"), common::FormatException);
  EXPECT_THROW(Json::Parse("[1e999 x]"), common::FormatException);
  EXPECT_EQ(Json::Parse("9223372036854775807").AsInt64(), INT64_MAX);
  EXPECT_EQ(Json::Parse("-9223372036854775808").AsInt64(), INT64_MIN);
}

TEST(JsonNumbers, ExactParsingRefusesNumbersTheModelCannotHoldNamingWhere) {
  struct Case {
    const char* text;
    const char* path;
    const char* token;
  };
  // The path joins keys with dots and puts array indexes in brackets; a number that is the whole
  // document has an empty path. 3E2 is refused although 300 would fit, because the ordinary
  // reading turns it into 0, and 1.0e-400 because it would underflow to 0.
  const Case refused[] = {
      {R"({"a": 1e999})", "a", "1e999"},
      {R"({"a": {"b": [1, 2, 3E2]}})", "a.b[2]", "3E2"},
      {R"([0, {"x": -1.5e400}])", "[1].x", "-1.5e400"},
      {R"({"n": 9223372036854775808})", "n", "9223372036854775808"},
      {R"({"n": 1.0e-400})", "n", "1.0e-400"},
      {"7e0", "", "7e0"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_NO_THROW(Json::Parse(c.text));  // the ordinary reading keeps the model's rule
    try {
      Json::ParseExact(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const common::JsonNumberException& e) {
      EXPECT_EQ(e.path(), c.path);
      EXPECT_EQ(e.token(), c.token);
      EXPECT_NE(std::string(e.what()).find(c.token), std::string::npos);
    }
  }
  // What the model holds as written reads the same either way.
  for (const char* text : {R"({"a": [1, -2, 9223372036854775807, 2.5, 1.0e300, 0.1]})", "1.5e3"}) {
    EXPECT_EQ(Json::ParseExact(text), Json::Parse(text)) << text;
  }
}

// The exponent form needs its decimal point: 1e20 is written "1.0e+20", since "1e+20" would read
// back as the integer 0.
TEST(JsonNumbers, DoublesWriteShortestAndReadBackAsDoubles) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1500.0, "1500"},
      {1e20, "1.0e+20"},
      {1.5e-7, "1.5e-07"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Whole numbers past the 64-bit integer range whose fixed form is the
      // shorter one (found by fuzzing: they used to read back as 0).
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {-122222567890123685888.0, "-1.2222256789012369e+20"},
      {9007199254740992.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string text = Json(c.value).Write();
    EXPECT_EQ(text, c.text);
    Json back = Json::Parse(text);
    EXPECT_EQ(back.AsDouble(), c.value) << text;
    // Only the exponent form promises the type. 1500.0 is written "1500" and comes back as an
    // Int32 of equal value.
    if (text.find('e') != std::string::npos) {
      EXPECT_EQ(back.type(), Json::Type::Double) << text;
    }
  }
  // JSON has no token for these, so they are written as quoted strings and would read back as
  // strings, not doubles.
  EXPECT_EQ(Json(std::nan("")).Write(), "\"NaN\"");
  EXPECT_EQ(Json(-std::numeric_limits<double>::infinity()).Write(), "\"-Infinity\"");
}

TEST(JsonNumbers, IntegersOfEveryWidthWriteInDecimal) {
  EXPECT_EQ(Json(int32_t{-7}).Write(), "-7");
  EXPECT_EQ(Json(INT64_MIN).Write(), "-9223372036854775808");
  // Unsigned values take the signed type that holds them: 65535 fits in 32 bits, 4000000000
  // exceeds 2147483647 and needs 64.
  EXPECT_EQ(Json(uint16_t{65535}).type(), Json::Type::Int32);
  EXPECT_EQ(Json(uint32_t{4000000000u}).Write(), "4000000000");
  EXPECT_EQ(Json(uint32_t{4000000000u}).type(), Json::Type::Int64);
  // 2^63 is one more than INT64_MAX, and it throws instead of wrapping to a negative number.
  EXPECT_THROW(Json(uint64_t{1} << 63), common::OverflowException);
  const uint8_t bytes[] = {0, 127, 255};
  EXPECT_EQ(Json::ByteArray(bytes).Write(), "[0,127,255]");
}

TEST(JsonStrings, WriterEscapesEverythingOutsidePrintableAscii) {
  struct Case {
    std::string value;
    const char* text;
  } cases[] = {
      {"plain ~text!", "\"plain ~text!\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"\xC3\xA9", "\"\\u00e9\""},                         // é
      {"\xE6\x9B\xB4\xE6\x96\xB0", "\"\\u66f4\\u65b0\""},  // 更新
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},          // U+1F600 as a surrogate pair
      {"a\xFF"
       "b",
       "\"a\\ufffdb\""},                   // invalid byte
      {"\xE6\x9B", "\"\\ufffd\\ufffd\""},  // truncated sequence
      // Long texts are scanned eight bytes at a time: each kind of byte
      // that needs escaping, inside a word and after the last full one.
      {"abcdefgh\"ijklmnop", "\"abcdefgh\\\"ijklmnop\""},
      {"abcdefg\\hijklmnop", "\"abcdefg\\\\hijklmnop\""},
      {std::string("abcdefghijklmn\x1f", 15), "\"abcdefghijklmn\\u001f\""},
      {"abcdefghijklmnop\x7f", "\"abcdefghijklmnop\\u007f\""},
      {"abcdefghijk\xC3\xA9mnop", "\"abcdefghijk\\u00e9mnop\""},
      {"~~~~~~~~ !!!!!!!", "\"~~~~~~~~ !!!!!!!\""},  // the plain extremes
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.value).Write(), c.text);
}

TEST(JsonStrings, ReaderDecodesEscapesAndRejectsInvalidText) {
  EXPECT_EQ(Json::Parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").AsString(),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // The explicit length keeps the expected text from ending at its leading NUL.
  EXPECT_EQ(Json::Parse(R"("\u0000x")").AsString(), std::string("\0x", 2));
  // In order: an invalid byte, an overlong NUL, a raw line break, an unknown escape, a high
  // surrogate with no partner, and a missing closing quote.
  for (std::string bad :
       {std::string("\"\xFF\""), std::string("\"\xC0\x80\""), std::string("\"a\nb\""),
        std::string(R"("\x")"), std::string(R"("\ud83d")"), std::string("\"open")}) {
    EXPECT_THROW(Json::Parse(bad), common::FormatException) << bad;
  }
}

TEST(JsonStrings, ArbitraryTextRoundTrips) {
  std::string all;
  for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
  // Adds a three-byte character and U+10FFFF, the highest code point, which has to survive as a
  // surrogate pair.
  all += "\xE2\x82\xAC\xF4\x8F\xBF\xBF";
  EXPECT_EQ(Json::Parse(Json(all).Write()).AsString(), all);
}

TEST(JsonDocuments, ObjectsAreMapsAndTheLastRepeatedKeyWins) {
  Json v = Json::Parse(R"( {"a": [1, true, null, "x", {"b": 2.5}], "a": {"k": false}, "z": []} )");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.AsObject().size(), 2u);
  // The repeated key replaces the earlier value whole, without merging: looking up "k" works only
  // because the array is gone.
  EXPECT_FALSE(v.At("a").At("k").AsBool());
  EXPECT_TRUE(v.At("z").AsArray().empty());
  // Find reports a missing key with null, At with an exception.
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_THROW(v.At("missing"), common::KeyNotFoundException);
  Json list = Json::Parse(R"([1, true, null, "x", {"b": 2.5}])");
  EXPECT_EQ(list.Write(), R"([1,true,null,"x",{"b":2.5}])");
  EXPECT_EQ(Json::Parse(list.Write()), list);
}

TEST(JsonDocuments, OrderedObjectsWriteInTheirOwnOrder) {
  Json o = Json::OrderedObject();
  o.Set("zeta", 1).Set("alpha", Json::Array().Push("x").Push(Json())).Set("mid", Json::Object());
  // Setting an existing key changes its value but keeps its place, so "zeta" is still written
  // first.
  o.Set("zeta", "replaced");
  EXPECT_EQ(o.Write(), R"({"zeta":"replaced","alpha":["x",null],"mid":{}})");
  EXPECT_EQ(o.At("alpha").AsArray().size(), 2u);
  // Both object forms compare by content.
  EXPECT_EQ(Json::Parse(o.Write()), o);
}

// Accessors do not convert: 5000000000 is not narrowed to 32 bits and 1.5 is not cut to an
// integer. Even Find throws on a value that is not an object, so its null means only a missing
// key.
TEST(JsonDocuments, AccessorsOfTheWrongTypeThrowInvalidCast) {
  Json v = Json::Parse(R"({"s":"text","n":5,"big":5000000000,"d":1.5})");
  EXPECT_THROW(v.At("s").AsInt32(), common::InvalidCastException);
  EXPECT_THROW(v.At("n").AsString(), common::InvalidCastException);
  EXPECT_THROW(v.At("big").AsInt32(), common::InvalidCastException);
  EXPECT_EQ(v.At("big").AsInt64(), 5000000000);
  EXPECT_THROW(v.At("d").AsInt64(), common::InvalidCastException);
  EXPECT_THROW(v.At("s").Find("x"), common::InvalidCastException);
  EXPECT_THROW(v.AsArray(), common::InvalidCastException);
  try {
    v.At("s").AsBool();
    FAIL();
  } catch (const common::InvalidCastException& e) {
    EXPECT_STREQ(e.what(), "Expected a JSON boolean but found string");
  }
}

TEST(JsonDocuments, MalformedTextIsAFormatError) {
  // The last two texts carry explicit lengths so that the NUL is part of the input. A parser that
  // stopped there would wrongly accept "1" and "[1]".
  const std::vector<std::string> bad_texts = {"",
                                              "   ",
                                              "{",
                                              "[1,]",
                                              "{\"a\":1,}",
                                              "{'a':1}",
                                              "[1 2]",
                                              "01",
                                              "1.",
                                              ".5",
                                              "+1",
                                              "NaN",
                                              "Infinity",
                                              "tru",
                                              "{\"a\"}",
                                              "[1]]",
                                              "1 2",
                                              "/* c */ 1",
                                              std::string("1\0 2", 4),
                                              std::string("[1]\0", 4)};
  for (const std::string& bad : bad_texts) {
    EXPECT_THROW(Json::Parse(bad), common::FormatException) << bad;
  }
  try {
    Json::Parse("[1,]");
    FAIL();
  } catch (const common::FormatException& e) {
    // Offsets count from zero, so 3 is the closing bracket, where a value was expected after the
    // comma.
    EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
  }
}

TEST(JsonDocuments, NestingIsBoundedWithoutRecursion) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) +
           std::string(static_cast<size_t>(depth), close);
  };
  // The limit itself is allowed; one level more is refused.
  EXPECT_NO_THROW(Json::Parse(nested(Json::kMaxDepth, '[', ']')));
  EXPECT_THROW(Json::Parse(nested(Json::kMaxDepth + 1, '[', ']')), common::FormatException);
  // Far deeper than any stack could recurse, and unterminated.
  EXPECT_THROW(Json::Parse(std::string(5'000'000, '[')), common::FormatException);
  // Objects must count towards the depth just as arrays do.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  EXPECT_THROW(Json::Parse(objects), common::FormatException);

  // Starts with one array and wraps it kMaxDepth times, ending one level past the limit. Parse
  // could not produce this value, so the writer has to enforce the bound itself.
  Json deep = Json::Array();
  for (int i = 0; i < Json::kMaxDepth; ++i) {
    Json outer = Json::Array();
    // Moving hands the inner chain over; pushing a copy would duplicate all of it at each level.
    outer.Push(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_THROW(deep.Write(), common::FormatException);
}

TEST(JsonDocuments, MovedFromValueIsNull) {
  Json a = Json::Parse(R"({"k":[1,2]})");
  Json b = std::move(a);
  EXPECT_TRUE(a.IsNull());  // NOLINT(bugprone-use-after-move): the promise under test
  EXPECT_EQ(b.At("k").AsArray().size(), 2u);
  Json c = b;
  // A copy shares nothing with its source: replacing "k" in c leaves the two-element array in b.
  c.Set("k", 3);
  EXPECT_EQ(b.At("k").AsArray().size(), 2u);
}

}  // namespace
