/*
 * Exercises a byte buffer that appends big-endian values at its end and reads them from a separate
 * position. Many tests are tables: a loop builds a fresh buffer for a row, acts on it, then checks
 * bytes, length and position. Failure tests also look at the buffer after the exception, because a
 * refused call must leave content or position as it was. Compression swaps the whole content for a
 * zlib stream and back, setting the position to 0 on success, with zlib itself called as the
 * reference.
 */
#include "net/byte_array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/errors.h"

namespace nimbra::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One row of the encoding table. write fills an empty buffer, expected is the exact byte image,
// and readsBack must consume all of it, since the loop checks afterwards that nothing is left.
struct EncodingCase {
  const char* name;
  std::function<void(ByteArray&)> write;
  common::Bytes expected;
  std::function<bool(ByteArray&)> readsBack;
};

// Checks the byte image as well as the round trip, because a writer and reader that shared the
// same wrong byte order would still agree with each other. The -0.0 row tests the sign bit, as
// -0.0 == 0.0 would hold even if the sign were lost.
TEST(ByteArrayTest, WritersAppendBigEndianAndReadersDecodeThem) {
  const EncodingCase cases[] = {
      {"bool true",
       [](ByteArray& b) { b.writeBool(true); },
       {0x01},
       [](ByteArray& b) { return b.readBool(); }},
      {"bool false",
       [](ByteArray& b) { b.writeBool(false); },
       {0x00},
       [](ByteArray& b) { return !b.readBool(); }},
      {"byte",
       [](ByteArray& b) { b.writeByte(0xAB); },
       {0xAB},
       [](ByteArray& b) { return b.readByte() == 0xAB; }},
      {"short -2",
       [](ByteArray& b) { b.writeShort(-2); },
       {0xFF, 0xFE},
       [](ByteArray& b) { return b.readShort() == -2; }},
      {"ushort 65535",
       [](ByteArray& b) { b.writeUShort(65535); },
       {0xFF, 0xFF},
       [](ByteArray& b) { return b.readUShort() == 65535; }},
      {"int 1",
       [](ByteArray& b) { b.writeInt(1); },
       {0, 0, 0, 1},
       [](ByteArray& b) { return b.readInt() == 1; }},
      {"int min",
       [](ByteArray& b) { b.writeInt(std::numeric_limits<int32_t>::min()); },
       {0x80, 0, 0, 0},
       [](ByteArray& b) { return b.readInt() == std::numeric_limits<int32_t>::min(); }},
      {"long 1",
       [](ByteArray& b) { b.writeLong(1); },
       {0, 0, 0, 0, 0, 0, 0, 1},
       [](ByteArray& b) { return b.readLong() == 1; }},
      {"long -1",
       [](ByteArray& b) { b.writeLong(-1); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       [](ByteArray& b) { return b.readLong() == -1; }},
      {"long mixed",
       [](ByteArray& b) { b.writeLong(0x0102030405060708); },
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](ByteArray& b) { return b.readLong() == 0x0102030405060708; }},
      {"float 1.5",
       [](ByteArray& b) { b.writeFloat(1.5f); },
       {0x3F, 0xC0, 0, 0},
       [](ByteArray& b) { return b.readFloat() == 1.5f; }},
      {"double 1.0",
       [](ByteArray& b) { b.writeDouble(1.0); },
       {0x3F, 0xF0, 0, 0, 0, 0, 0, 0},
       [](ByteArray& b) { return b.readDouble() == 1.0; }},
      {"double -0.0",
       [](ByteArray& b) { b.writeDouble(-0.0); },
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       [](ByteArray& b) { return std::signbit(b.readDouble()); }},
      {"empty string",
       [](ByteArray& b) { b.writeString(""); },
       {0, 0},
       [](ByteArray& b) { return b.readString().empty(); }},
      {"null string",
       [](ByteArray& b) { b.writeString(nullptr); },
       {0, 0},
       [](ByteArray& b) { return b.readString().empty(); }},
      {"ascii string",
       [](ByteArray& b) { b.writeString("ab"); },
       {0, 2, 'a', 'b'},
       [](ByteArray& b) { return b.readString() == "ab"; }},
      {"two CJK characters",
       [](ByteArray& b) { b.writeString("中文"); },
       {0, 6, 0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87},
       [](ByteArray& b) { return b.readString() == "中文"; }},
      {"bytes",
       [](ByteArray& b) {
         b.writeBytes(common::Bytes{1, 2, 3});
       },
       {1, 2, 3},
       [](ByteArray& b) {
         // writeBytes stores no count, unlike writeString, so the reader has to know how many
         // bytes to ask for.
         return b.readBytes(3) == common::Bytes{1, 2, 3};
       }},
      {"bytes slice",
       [](ByteArray& b) {
         // The arguments after the source are offset and count: starting at index 1 and taking 2
         // bytes of {1, 2, 3, 4} gives {2, 3}.
         b.writeBytes(common::Bytes{1, 2, 3, 4}, 1, 2);
       },
       {2, 3},
       [](ByteArray& b) {
         return b.readBytes(2) == common::Bytes{2, 3};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray buffer;
    c.write(buffer);
    EXPECT_THAT(buffer.bytes(), ElementsAreArray(c.expected));
    EXPECT_EQ(buffer.length(), static_cast<int32_t>(c.expected.size()));
    // Writing leaves the read position at the start, so the value can be read back without a
    // rewind.
    EXPECT_EQ(buffer.position(), 0);
    EXPECT_TRUE(c.readsBack(buffer));
    EXPECT_EQ(buffer.position(), buffer.length());
    EXPECT_EQ(buffer.bytesAvailable(), 0);
  }
}

// Reading is stricter than a C++ conversion to bool: 0x02 and 0xFF are nonzero but still read as
// false. The third read also shows that a false result consumes its byte.
TEST(ByteArrayTest, ReadBoolIsTrueOnlyForOne) {
  ByteArray buffer(common::Bytes{0x02, 0xFF, 0x01});
  EXPECT_FALSE(buffer.readBool());
  EXPECT_FALSE(buffer.readBool());
  EXPECT_TRUE(buffer.readBool());
}

TEST(ByteArrayTest, WritesAppendWithoutMovingTheReadPosition) {
  ByteArray buffer;
  buffer.writeInt(7);
  buffer.writeString("x");
  EXPECT_EQ(buffer.readInt(), 7);
  // The int fills bytes 0 to 3 and the string bytes 4 to 6 (count 0, 1, then 'x'), so the short
  // lands at 7 and 8 while the position stays at 4.
  buffer.writeShort(9);  // after a read: appended at the end, position kept
  EXPECT_EQ(buffer.position(), 4);
  EXPECT_EQ(buffer.readString(), "x");
  EXPECT_EQ(buffer.readShort(), 9);
}

TEST(ByteArrayTest, ConstructorAdoptsContentAndSetBytesKeepsPosition) {
  ByteArray buffer(common::Bytes{9, 8, 7});
  EXPECT_EQ(buffer.position(), 0);
  EXPECT_EQ(buffer.readByte(), 9);
  // Replacing the content does not rewind: the position stays at 1, so the next read returns the
  // second byte of the new content, 2.
  buffer.setBytes(common::Bytes{1, 2, 3, 4});
  EXPECT_EQ(buffer.position(), 1);
  EXPECT_EQ(buffer.readByte(), 2);
  // takeBytes hands over the whole content whatever the position, here 2, and leaves the buffer
  // empty.
  EXPECT_THAT(buffer.takeBytes(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(buffer.length(), 0);
}

// setPosition accepts values outside the content, so bytesAvailable has to clamp: at -1 and at 4
// it gives 0, not 4 or -1.
TEST(ByteArrayTest, BytesAvailableIsZeroOutsideTheContent) {
  ByteArray buffer(common::Bytes{1, 2, 3});
  const struct {
    int32_t position;
    int32_t available;
  } cases[] = {{-1, 0}, {0, 3}, {2, 1}, {3, 0}, {4, 0}};
  for (const auto& c : cases) {
    buffer.setPosition(c.position);
    EXPECT_EQ(buffer.bytesAvailable(), c.available) << "position " << c.position;
  }
}

// A read is all or nothing. The row {0, 5, 'a', 'b'} is the subtle one: the count 5 can be read,
// but only 2 bytes follow, so the position must go back to before the count. A huge readBytes
// count must give the same end-of-stream error, not an allocation failure.
TEST(ByteArrayTest, ShortReadsFailAndConsumeNothing) {
  const struct {
    const char* name;
    common::Bytes content;
    int32_t position;
    std::function<void(ByteArray&)> read;
  } cases[] = {
      {"int with 3 bytes left", {0, 0, 0, 1, 2, 3}, 3, [](ByteArray& b) { b.readInt(); }},
      {"byte at the end", {1}, 1, [](ByteArray& b) { b.readByte(); }},
      {"byte before the start", {1}, -1, [](ByteArray& b) { b.readByte(); }},
      {"long with 7 bytes", {0, 0, 0, 0, 0, 0, 0}, 0, [](ByteArray& b) { b.readLong(); }},
      {"string longer than the rest", {0, 5, 'a', 'b'}, 0, [](ByteArray& b) { b.readString(); }},
      {"string count cut off", {0}, 0, [](ByteArray& b) { b.readString(); }},
      {"bytes beyond the end", {1, 2}, 1, [](ByteArray& b) { b.readBytes(2); }},
      {"bytes far beyond the end",
       {1, 2},
       0,
       [](ByteArray& b) { b.readBytes(std::numeric_limits<int32_t>::max()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray buffer(c.content);
    buffer.setPosition(c.position);
    EXPECT_THROW(c.read(buffer), common::EndOfStreamException);
    EXPECT_EQ(buffer.position(), c.position);
  }
}

// A negative count is reported as a bad argument, not as the end of the stream, while a count of
// zero is valid and yields an empty result.
TEST(ByteArrayTest, ReadBytesWithNegativeCountFails) {
  ByteArray buffer(common::Bytes{1, 2});
  EXPECT_THROW(buffer.readBytes(-1), common::ArgumentOutOfRangeException);
  EXPECT_TRUE(buffer.readBytes(0).empty());
}

TEST(ByteArrayTest, WriteBytesRejectsRangesOutsideTheSource) {
  const common::Bytes source{1, 2, 3};
  // With 3 source bytes, {2, 2} would end at index 4, one past the end. {4, 0} copies nothing but
  // is still refused, because the offset itself lies beyond the source.
  const struct { int32_t offset, count; } bad[] = {{-1, 1}, {0, -1}, {2, 2}, {4, 0}};
  for (const auto& c : bad) {
    ByteArray buffer;
    EXPECT_THROW(buffer.writeBytes(source, c.offset, c.count), common::ArgumentOutOfRangeException)
        << c.offset << "," << c.count;
    // The range is checked before anything is appended, so a refused write leaves no partial data.
    EXPECT_EQ(buffer.length(), 0);
  }
}

// The count in front of a string is an unsigned 16-bit number of UTF-8 bytes, so 65535 is the
// longest that fits, and the buffer then holds 65537 bytes.
TEST(ByteArrayTest, StringLimitIs65535Utf8Bytes) {
  ByteArray buffer;
  buffer.writeString(std::string(65535, 'x'));
  EXPECT_EQ(buffer.length(), 2 + 65535);
  EXPECT_THAT(std::vector<uint8_t>(buffer.bytes().begin(), buffer.bytes().begin() + 2),
              ElementsAre(0xFF, 0xFF));
  EXPECT_EQ(buffer.readString().size(), 65535u);

  // 21846 three-byte characters are 65538 bytes: too long although only
  // 21846 characters.
  std::string cjk;
  for (int i = 0; i < 21846; ++i) cjk += "中";
  ByteArray other;
  // One byte goes in first so that the failed write can be told apart from a cleared buffer: the
  // length must stay 1, with no count left behind.
  other.writeByte(1);
  EXPECT_THROW(other.writeString(cjk), common::OverflowException);
  EXPECT_EQ(other.length(), 1);
}

// Malformed input never makes the read fail: U+FFFD (EF BF BD) takes its place. A cut but so far
// valid sequence such as E4 B8 becomes one replacement. In C0 AF, ED A0 80 and F4 90 80 80 the
// second byte cannot follow the first, so each byte gets its own, giving 2, 3 and 4.
TEST(ByteArrayTest, ReadStringReplacesMalformedUtf8) {
  const struct {
    const char* name;
    // Some literals are split in two because a \x escape takes in all hex digits that follow: the
    // d, e and f after \x80 would otherwise become part of it.
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"valid stays", "a\xC3\xA9", "a\xC3\xA9"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated sequence", "\xE4\xB8", "\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut before ascii", "\xE4\xB8z", "\xEF\xBF\xBDz"},
      // Long texts are checked a word at a time: a bad byte inside a word,
      // in the last full word and in the tail after the words.
      {"bad byte in a word",
       "abc\x80"
       "defghijk",
       "abc\xEF\xBF\xBD"
       "defghijk"},
      {"bad byte ends the words", "abcdefghijklmno\xFF", "abcdefghijklmno\xEF\xBF\xBD"},
      {"bad byte in the tail", "abcdefgh\xC3", "abcdefgh\xEF\xBF\xBD"},
      {"plain words", "abcdefghijklmnop", "abcdefghijklmnop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray buffer;
    // The count and the bytes are written separately so that the malformed bytes enter the buffer
    // exactly as listed.
    buffer.writeUShort(static_cast<uint16_t>(c.raw.size()));
    buffer.writeBytes(common::AsBytes(c.raw));
    EXPECT_EQ(buffer.readString(), c.decoded);
  }
}

TEST(ByteArrayTest, CompressAndUncompressRestoreTheContent) {
  ByteArray buffer;
  for (int i = 0; i < 5000; ++i) buffer.writeInt(i % 37);
  const common::Bytes original = buffer.bytes();
  // Compression must cover the whole content and not just what follows the position. Starting from
  // 17 would lose the first bytes and fail the comparison at the end.
  buffer.setPosition(17);
  buffer.compress();
  EXPECT_EQ(buffer.position(), 0);
  ASSERT_GE(buffer.length(), 2);
  // First byte of a zlib header: 8 in the low half means deflate, 7 in the high half a 32 KB
  // window. With 0xDA as the second byte the pair is 0x78DA = 30938 = 31 * 998, and the top two
  // bits of 0xDA are set.
  EXPECT_EQ(buffer.bytes()[0], 0x78);
  EXPECT_EQ(((buffer.bytes()[0] << 8) | buffer.bytes()[1]) % 31, 0);  // header check
  EXPECT_EQ(buffer.bytes()[1] & 0xC0, 0xC0);  // level flag: maximum compression
  EXPECT_LT(buffer.length(), static_cast<int32_t>(original.size()));
  buffer.setPosition(5);
  buffer.uncompress();
  EXPECT_EQ(buffer.position(), 0);
  EXPECT_EQ(buffer.bytes(), original);
}

TEST(ByteArrayTest, CompressGivesTheBytesOfAFreshLevel9Stream) {
  // One thread compresses buffer after buffer: each result must be what a
  // fresh zlib stream (level 9, 15-bit window) gives, whatever came before.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word" + std::to_string(i % 97) + " ";
  // The same long text comes first and again after empty, short and partly shared inputs, so state
  // carried over from an earlier compression would show up as different bytes.
  const std::string inputs[] = {
      text, "", "short", text.substr(0, 101), text, std::string(70000, 'z')};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    // compressBound gives the worst-case size, so compress2 cannot run out of room. length goes in
    // as the capacity and comes back as the size used, hence the resize below.
    common::Bytes expected(compressBound(static_cast<uLong>(input.size())));
    uLongf length = static_cast<uLongf>(expected.size());
    ASSERT_EQ(compress2(expected.data(), &length, reinterpret_cast<const Bytef*>(input.data()),
                        static_cast<uLong>(input.size()), 9),
              Z_OK);
    expected.resize(length);
    ByteArray buffer(common::Bytes(input.begin(), input.end()));
    buffer.compress();
    EXPECT_EQ(buffer.bytes(), expected);
  }
}

TEST(ByteArrayTest, CompressOfEmptyContentRoundTrips) {
  ByteArray buffer;
  buffer.compress();
  // Even empty content becomes a real stream, with a header, an empty deflate block and a
  // checksum. A buffer of length 0 is not a valid stream, as the bad-data test shows.
  EXPECT_GT(buffer.length(), 0);
  buffer.uncompress();
  EXPECT_EQ(buffer.length(), 0);
}

TEST(ByteArrayTest, UncompressOfBadDataFailsAndKeepsTheContent) {
  ByteArray good;
  good.writeString("some text that is compressed");
  good.compress();
  const common::Bytes stream = good.bytes();

  // A zlib stream is a 2-byte header, the deflate data and a 4-byte Adler-32 checksum. Flipping a
  // bit in the last byte leaves data that inflates completely but fails the check.
  common::Bytes badChecksum = stream;
  badChecksum[badChecksum.size() - 1] ^= 0x01;
  // Cutting 3 bytes removes only part of the checksum: the deflate data is whole, yet the stream
  // must count as incomplete.
  common::Bytes truncated(stream.begin(), stream.end() - 3);
  common::Bytes rawDeflate(stream.begin() + 2, stream.end() - 4);

  const struct {
    const char* name;
    common::Bytes content;
  } cases[] = {
      {"not zlib", {'h', 'e', 'l', 'l', 'o'}},    {"empty", {}},
      {"checksum mismatch", badChecksum},         {"truncated", truncated},
      {"raw deflate without header", rawDeflate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray buffer(c.content);
    // Success resets the position to 0, so starting at 1 shows that a failure leaves it alone. For
    // the empty row this position is already past the end.
    buffer.setPosition(1);
    EXPECT_THROW(buffer.uncompress(), common::InvalidDataException);
    EXPECT_EQ(buffer.bytes(), c.content);
    EXPECT_EQ(buffer.position(), 1);
  }
}

TEST(ByteArrayTest, UncompressGrowsPastItsFirstGuess) {
  // About 3 MB shrinks to a few KB, so an output size guessed from the compressed length is far
  // too small and has to grow repeatedly.
  ByteArray buffer(common::Bytes(3 << 20, 0x5A));  // compresses ~1000:1
  buffer.compress();
  buffer.uncompress();
  EXPECT_EQ(buffer.bytes(), common::Bytes(3 << 20, 0x5A));
}

// A few kilobytes of deflate can stand for gigabytes: inflation stops at
// the bound, and a stream of exactly the bound still inflates.
TEST(ByteArrayTest, UncompressStopsAtTheInflatedLengthBound) {
  const struct {
    size_t length;
    bool fits;
  } cases[] = {
      {ByteArray::MAX_INFLATED_LENGTH, true},
      {ByteArray::MAX_INFLATED_LENGTH + 1, false},
      {ByteArray::MAX_INFLATED_LENGTH * 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Zeros keep the streams small. compress has no such bound itself: it accepts the contents
    // above the limit, and only inflating them back is refused.
    ByteArray buffer(common::Bytes(c.length, 0));
    buffer.compress();
    // Copied before inflating, so that a refused uncompress can be shown to keep the compressed
    // bytes.
    const common::Bytes stream = buffer.bytes();
    if (c.fits) {
      buffer.uncompress();
      EXPECT_EQ(buffer.bytes().size(), c.length);
    } else {
      EXPECT_THROW(buffer.uncompress(), common::InvalidDataException);
      EXPECT_EQ(buffer.bytes(), stream);
    }
  }
}

TEST(ByteArrayTest, ReverseOrderReturnsANewReversedArray) {
  const common::Bytes bytes{1, 2, 3};
  EXPECT_THAT(ByteArray::reverseOrder(bytes), ElementsAre(3, 2, 1));
  EXPECT_TRUE(ByteArray::reverseOrder(common::Bytes{}).empty());
}

}  // namespace
}  // namespace nimbra::client
