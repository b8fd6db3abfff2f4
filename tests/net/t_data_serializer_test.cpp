/*
 * Checks the conversion of typed value trees to and from two forms, a tagged big-endian binary one
 * and JSON text. Hand-written byte and text tables fix the exact output, round trips start from
 * the shared tree EveryKind() builds, and failure tables compare whole messages obtained through
 * MessageOf. Decoding binary gives plain containers while decoding JSON gives Lite ones, whose
 * getters convert between number kinds, so the two forms are checked with different expectations.
 * Further tests sit on both sides of each limit: nesting depth, 16-bit counts and lengths, and the
 * decode budget. The tests share the one serializer behind S() and otherwise build their own data.
 */
#include "net/t_data_serializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "net/t_array_lite.h"
#include "net/t_object_lite.h"

namespace nimbra::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const TDataSerializer& S() { return TDataSerializer::me(); }

// The message of the exception `f` throws, checked to be of type E.
template <typename E>
std::string MessageOf(const std::function<void()>& f) {
  // The outcome comes back as a string, so a wrong exception type or no exception at all shows up
  // as a readable mismatch in the caller's comparison. A type derived from E also matches the
  // first handler.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type ") + common::ErrorTypeName(e) + ": " + e.what();
  }
  return "no exception";
}

// The buffer is destroyed on return, so the decoded tree must own its data; callers read it
// afterwards. No budget is passed, so the default one applies.
std::shared_ptr<ITObject> DecodeObject(common::Bytes bytes) {
  ByteArray buffer(std::move(bytes));
  return S().binary2Object(buffer);
}
std::shared_ptr<ITArray> DecodeArray(common::Bytes bytes) {
  ByteArray buffer(std::move(bytes));
  return S().binary2Array(buffer);
}

// An object holding every kind once, nested containers included.
std::shared_ptr<TObject> EveryKind() {
  // The numbers are picked so that a narrower type would damage them: 0xFE exceeds a signed byte,
  // -300 needs 16 bits, -70000 needs 32 and 1 << 40 needs 64. 0.25 is exact in binary, so it
  // survives the trip through a double.
  auto obj = TObject::newInstance();
  obj->putNull("null");
  obj->putBool("bool", true);
  obj->putByte("byte", 0xFE);
  obj->putShort("short", -300);
  obj->putInt("int", -70000);
  obj->putLong("long", int64_t{1} << 40);
  obj->putFloat("float", 0.25f);
  obj->putDouble("double", -1.5e-300);
  obj->putString("string", "中文 text");
  obj->putString("nullString", std::nullopt);
  obj->putByteArray("bytes", {0, 1, 255});
  // Tests address these elements by position: 0 is the bool, 1 the null, 2 the bytes, 3 the
  // object. Adding or reordering elements means updating those indexes.
  auto arr = TArray::newInstance();
  arr->addBool(false);
  arr->addNull();
  arr->addByteArray(ByteArray(common::Bytes{7, 8}));
  auto inner = TObject::newInstance();
  inner->putInt("x", 1);
  arr->addTObject(inner);
  obj->putTArray("array", arr);
  obj->putTObject("object", TObject::newInstance());
  return obj;
}

// The scalar entries of EveryKind() as read back from either form (the Lite
// getters of a JSON-decoded object read the byte and short from INTs and
// the float from a DOUBLE).
void ExpectEveryKindScalars(const ITObject& back) {
  // Nulls, byte arrays and containers are left to the callers, because the two forms give them
  // back differently.
  EXPECT_TRUE(back.getBool("bool"));
  EXPECT_EQ(back.getByte("byte"), 0xFE);
  EXPECT_EQ(back.getShort("short"), -300);
  EXPECT_EQ(back.getInt("int"), -70000);
  EXPECT_EQ(back.getLong("long"), int64_t{1} << 40);
  EXPECT_EQ(back.getFloat("float"), 0.25f);
  // The comparison is exact, so the JSON text has to carry enough digits to restore the same
  // double; the magnitude is also far below what a float can hold.
  EXPECT_EQ(back.getDouble("double"), -1.5e-300);
  EXPECT_EQ(back.getString("string"), "中文 text");
}

TEST(BinaryFormTest, DocumentsEncodeByteForByte) {
  auto ping = TObject::newInstance();
  ping->putByte("a", 0);
  auto one = TObject::newInstance();
  one->putByte("a", 1);
  auto nullString = TObject::newInstance();
  nullString->putString("s", std::nullopt);
  // Reading the first case: 0B is the object tag, 00 01 the entry count, 00 01 the key length, 61
  // the key "a", 02 the BYTE tag and 01 its value. A null string is written as tag 08 with length
  // 0, the same bytes as an empty one.
  const struct {
    const char* name;
    std::shared_ptr<ITObject> obj;
    common::Bytes bytes;
  } cases[] = {
      {"a = BYTE 1", one, {0x0B, 0x00, 0x01, 0x00, 0x01, 0x61, 0x02, 0x01}},
      {"ping payload", ping, {0x0B, 0x00, 0x01, 0x00, 0x01, 0x61, 0x02, 0x00}},
      {"empty object", TObject::newInstance(), {0x0B, 0x00, 0x00}},
      {"null string", nullString, {0x0B, 0x00, 0x01, 0x00, 0x01, 0x73, 0x08, 0x00, 0x00}},
  };
  // The serializer call and the object's own toBinary() must give identical bytes, so each case
  // goes through both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(S().object2Binary(*c.obj).bytes(), ElementsAreArray(c.bytes));
    EXPECT_THAT(c.obj->toBinary().bytes(), ElementsAreArray(c.bytes));
  }
}

TEST(BinaryFormTest, EachValueKindHasItsCodeAndPayload) {
  auto empty = TArray::newInstance();
  // Each kind is tested as the single element of an array, since array elements have no key and
  // the tag and payload follow the header directly. Multi-byte numbers are big-endian: SHORT -2 is
  // FF FE. A string's length counts UTF-8 bytes, so "é" has length 2, and a byte array's length
  // takes four bytes instead of two.
  const struct {
    const char* name;
    std::function<void(ITArray&)> add;
    common::Bytes value;  // after the array header 0A 00 01
  } cases[] = {
      {"NULL", [](ITArray& a) { a.addNull(); }, {0x00}},
      {"BOOL true", [](ITArray& a) { a.addBool(true); }, {0x01, 0x01}},
      {"BOOL false", [](ITArray& a) { a.addBool(false); }, {0x01, 0x00}},
      {"BYTE", [](ITArray& a) { a.addByte(0x80); }, {0x02, 0x80}},
      {"SHORT", [](ITArray& a) { a.addShort(-2); }, {0x03, 0xFF, 0xFE}},
      {"INT", [](ITArray& a) { a.addInt(1); }, {0x04, 0, 0, 0, 1}},
      {"LONG",
       [](ITArray& a) { a.addLong(-1); },
       {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"FLOAT", [](ITArray& a) { a.addFloat(1.5f); }, {0x06, 0x3F, 0xC0, 0, 0}},
      {"DOUBLE", [](ITArray& a) { a.addDouble(1.0); }, {0x07, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"STRING", [](ITArray& a) { a.addString("é"); }, {0x08, 0x00, 0x02, 0xC3, 0xA9}},
      {"STRING empty", [](ITArray& a) { a.addString(""); }, {0x08, 0x00, 0x00}},
      {"BYTE_ARRAY",
       [](ITArray& a) {
         a.addByteArray(ByteArray(common::Bytes{9, 8}));
       },
       {0x09, 0, 0, 0, 2, 9, 8}},
      {"TARRAY", [&](ITArray& a) { a.addTArray(empty); }, {0x0A, 0x00, 0x00}},
      {"TOBJECT", [](ITArray& a) { a.addTObject(TObject::newInstance()); }, {0x0B, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TArray arr;
    c.add(arr);
    // The header is the array tag and a count of 1; the case's tag and payload complete the
    // document.
    common::Bytes expected{0x0A, 0x00, 0x01};
    expected.insert(expected.end(), c.value.begin(), c.value.end());
    EXPECT_THAT(S().array2Binary(arr).bytes(), ElementsAreArray(expected));
    // Decoding starts from the hand-written bytes, not from the encoder's output, so a mistake
    // made the same way in both directions can't go unnoticed.
    auto back = DecodeArray(expected);
    ASSERT_EQ(back->size(), 1);
    EXPECT_EQ(back->get(0).getTypeId(), arr.get(0).getTypeId());
  }
}

TEST(BinaryFormTest, EveryKindRoundTripsWithItsTagAndValue) {
  const auto original = EveryKind();
  ByteArray bytes = original->toBinary();
  bytes.setPosition(5);  // decoding starts at 0 whatever the position
  const auto back = TObject::newFromBinaryData(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(dynamic_cast<TObjectLite*>(back.get()), nullptr);  // plain containers
  EXPECT_EQ(back->getKeys(), original->getKeys());
  // The tag must survive even where the value changes: "nullString" comes back as an empty text
  // but is still a STRING, not a NULL.
  for (const std::string& key : original->getKeys()) {
    EXPECT_EQ(back->get(key).getTypeId(), original->get(key).getTypeId()) << key;
  }
  EXPECT_TRUE(back->isNull("null"));
  ExpectEveryKindScalars(*back);
  EXPECT_EQ(back->getString("nullString"), "");  // a null text comes back empty
  EXPECT_THAT(*back->getByteArray("bytes"), ElementsAre(0, 1, 255));
  const auto arr = back->getTArray("array");
  ASSERT_EQ(arr->size(), 4);
  EXPECT_FALSE(arr->getBool(0));
  EXPECT_TRUE(arr->isNull(1));
  EXPECT_THAT(arr->getByteArray(2)->bytes(), ElementsAre(7, 8));
  EXPECT_EQ(arr->getTObject(3)->getInt("x"), 1);
  EXPECT_EQ(back->getTObject("object")->size(), 0);
  // Encoding the decoded object again gives the same bytes.
  EXPECT_EQ(back->toBinary().bytes(), original->toBinary().bytes());
}

TEST(BinaryFormTest, DecodingIgnoresTrailingBytesAndKeepsTheLastOfARepeatedKey) {
  // The count is 2 and both entries use the key "k", first with value 1 and then with 2, so one
  // entry with value 2 remains. DE AD lies after the last counted entry and is never read.
  const auto obj = DecodeObject({0x0B, 0x00, 0x02, 0x00, 0x01, 'k', 0x02, 0x01,  //
                                 0x00, 0x01, 'k', 0x02, 0x02, 0xDE, 0xAD});
  EXPECT_EQ(obj->size(), 1);
  EXPECT_EQ(obj->getByte("k"), 2);
  const auto arr = DecodeArray({0x0A, 0x00, 0x00, 0xFF});
  EXPECT_EQ(arr->size(), 0);
  EXPECT_EQ(dynamic_cast<TArrayLite*>(arr.get()), nullptr);
}

TEST(BinaryFormTest, BoolIsTrueOnlyForTheByteOne) {
  // After the header come three pairs of BOOL tag and payload, with payloads 02, 01 and FF.
  // Nonzero is not enough to be true.
  const auto arr = DecodeArray({0x0A, 0x00, 0x03, 0x01, 0x02, 0x01, 0x01, 0x01, 0xFF});
  EXPECT_FALSE(arr->getBool(0));
  EXPECT_TRUE(arr->getBool(1));
  EXPECT_FALSE(arr->getBool(2));
}

TEST(BinaryFormTest, MalformedDocumentsFailWithTheirMessages) {
  // The counts are signed 16-bit numbers, so FF FF reads as -1 and 80 00 as -32768, while a byte
  // array's length is a signed 32-bit one. Counts and lengths are checked against the bytes left
  // before the contents are read: an array claiming 3 elements needs at least three tag bytes, and
  // with two left it is refused at once.
  const struct {
    const char* name;
    bool asArray;
    common::Bytes bytes;
    std::string message;
  } cases[] = {
      {"object of 2 bytes",
       false,
       {0x0B, 0x00},
       "Can't decode an Object. Byte data is insufficient. Size: 2 byte(s)"},
      {"empty buffer",
       false,
       {},
       "Can't decode an Object. Byte data is insufficient. Size: 0 byte(s)"},
      {"array of 2 bytes",
       true,
       {0x0A, 0x00},
       "Can't decode an Array. Byte data is insufficient. Size: 2 byte(s)"},
      {"array given as object",
       false,
       {0x0A, 0x00, 0x00},
       "Invalid DataType. Expected: TOBJECT, found: 10"},
      {"object given as array",
       true,
       {0x0B, 0x00, 0x00},
       "Invalid DataType. Expected: TARRAY, found: TOBJECT"},
      {"undefined code as array",
       true,
       {0xC8, 0x00, 0x00},
       "Invalid DataType. Expected: TARRAY, found: 200"},
      {"unknown value code",
       false,
       {0x0B, 0x00, 0x01, 0x00, 0x01, 'k', 0x0C},
       "Unknow DataType ID: 12"},
      {"negative object count",
       false,
       {0x0B, 0xFF, 0xFF},
       "Can't decode Object. Size is negative: -1"},
      {"negative array count",
       true,
       {0x0A, 0x80, 0x00},
       "Can't decode Array. Size is negative: -32768"},
      {"negative nested count",
       true,
       {0x0A, 0x00, 0x01, 0x0B, 0xFF, 0xFE},
       "Can't decode Object. Size is negative: -2"},
      {"negative byte array length",
       true,
       {0x0A, 0x00, 0x01, 0x09, 0xFF, 0xFF, 0xFF, 0xFF},
       "Array negative size: -1"},
      {"byte array longer than the rest",
       true,
       {0x0A, 0x00, 0x01, 0x09, 0x7F, 0xFF, 0xFF, 0xFF, 0x01},
       "Can't decode a byte array. Size exceeds the remaining data: 2147483647"},
      {"object count beyond the rest",
       false,
       {0x0B, 0x7F, 0xFF, 0x00, 0x00, 0x00},
       "Can't decode Object. Size exceeds the remaining data: 32767"},
      {"array count beyond the rest",
       true,
       {0x0A, 0x00, 0x03, 0x00, 0x00},
       "Can't decode Array. Size exceeds the remaining data: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asArray) {
      // The bytes are decoded inside the lambda, so the exception is raised where MessageOf can
      // catch it.
      EXPECT_EQ(MessageOf<common::InvalidDataException>([&] { DecodeArray(c.bytes); }), c.message);
    } else {
      EXPECT_EQ(MessageOf<common::InvalidDataException>([&] { DecodeObject(c.bytes); }), c.message);
    }
  }
}

TEST(BinaryFormTest, EveryTruncationOfADocumentFailsCleanly) {
  const common::Bytes whole = EveryKind()->toBinary().bytes();
  // The lengths run from 0 to one byte short of the whole document, so the cut falls once at each
  // possible place: inside tags, counts, keys, numbers and nested containers.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const common::Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(length));
    // Which of the two exceptions comes depends on where the cut falls, so both are accepted.
    // Another type would escape the loop and fail the test.
    try {
      DecodeObject(prefix);
      ADD_FAILURE() << "a truncated document decoded";
    } catch (const common::InvalidDataException&) {
    } catch (const common::EndOfStreamException&) {
    }
  }
}

// `depth` arrays nested in one another: [[[...]]].
common::Bytes NestedArrays(int depth) {
  common::Bytes bytes;
  // Each outer level is a header with count 1 whose single element is the next array. The format
  // has no closing marks, so a depth of 3 is nine bytes: 0A 00 01, 0A 00 01, 0A 00 00.
  for (int i = 1; i < depth; ++i) bytes.insert(bytes.end(), {0x0A, 0x00, 0x01});
  bytes.insert(bytes.end(), {0x0A, 0x00, 0x00});
  return bytes;
}

TEST(BinaryFormTest, NestingIsBoundedWhenDecoding) {
  // The limit itself is allowed: 512 levels decode, and 513 are refused.
  EXPECT_NO_THROW(DecodeArray(NestedArrays(TDataSerializer::kMaxDepth)));
  const std::string tooDeep = "Can't decode an Array. Nesting is deeper than 512 levels";
  EXPECT_EQ(MessageOf<common::InvalidDataException>(
                [] { DecodeArray(NestedArrays(TDataSerializer::kMaxDepth + 1)); }),
            tooDeep);
  // Deep enough to overflow the stack of a decoder without a bound.
  EXPECT_EQ(MessageOf<common::InvalidDataException>([] { DecodeArray(NestedArrays(100000)); }),
            tooDeep);

  common::Bytes objects;
  // Each step is an object with one entry under an empty key (length 00 00), whose value is the
  // next object. The last one lacks its value, but the depth check stops the decoder long before
  // it gets there.
  for (int i = 0; i < 100000; ++i) objects.insert(objects.end(), {0x0B, 0x00, 0x01, 0x00, 0x00});
  EXPECT_EQ(MessageOf<common::InvalidDataException>([&] { DecodeObject(objects); }),
            "Can't decode an Object. Nesting is deeper than 512 levels");
}

// What a document builds is counted, values and bytes: a budget it stays
// within decodes, one byte less fails with the budget's own error, in both
// forms. Without a budget the document's own length sets it.
TEST(DecodeBudgetTest, DecodingStopsPastItsBudget) {
  // The list is kept in its own variable because it is also encoded alone further down, without
  // keys or text around it.
  TObject doc;
  doc.putUtfString("text", std::string(1000, 't'));
  auto list = std::make_shared<TArray>();
  for (int i = 0; i < 100; ++i) list->addNull();
  doc.putTArray("list", list);
  // 102 values (the list's 100, the list, the text), 1000 bytes of text, 8
  // of keys.
  constexpr size_t kBuilds = 102 * TDataSerializer::kValueCost + 1000 + 8;
  // The outermost object is not charged, only what it contains. The eight key bytes are "text" and
  // "list", four each.
  ByteArray bytes = S().object2Binary(doc);
  EXPECT_EQ(S().binary2Object(bytes, kBuilds)->getUtfString("text")->size(), 1000u);
  // The budget is inclusive: exactly kBuilds decodes, and one byte less does not.
  EXPECT_THAT(MessageOf<DecodeBudgetException>([&] { S().binary2Object(bytes, kBuilds - 1); }),
              HasSubstr("builds more than " + std::to_string(kBuilds - 1) + " bytes of values"));
  // The budget error can also be caught as InvalidDataException, so callers that handle bad
  // documents in general need no extra handler.
  EXPECT_THROW(S().binary2Object(bytes, kBuilds - 1), common::InvalidDataException);
  ByteArray arrayBytes = S().array2Binary(*list);
  // For the list alone the cost is 100 nulls and nothing else, so a budget for 99 fails and one
  // for 100 is just enough.
  EXPECT_THROW(S().binary2Array(arrayBytes, 99 * TDataSerializer::kValueCost),
               DecodeBudgetException);
  EXPECT_EQ(S().binary2Array(arrayBytes, 100 * TDataSerializer::kValueCost)->size(), 100);

  // Nothing real comes near the default: 4 times the bytes that came plus
  // the allowance.
  EXPECT_EQ(TDataSerializer::decodeBudget(1000), 4000 + TDataSerializer::kDecodeAllowance);
  // One value more than the allowance alone can pay for.
  const size_t values = TDataSerializer::kDecodeAllowance / TDataSerializer::kValueCost + 1;
  ByteArray nulls;
  nulls.writeByte(0x0A);
  // An array count stops at 32767, so the nulls are spread over inner arrays and this is the
  // number of those. With 40000 values, for example, the outer count is 2 and the inner arrays
  // hold 32767 and 7233.
  nulls.writeShort(static_cast<int16_t>(values / 32767 + 1));
  for (size_t left = values; left > 0;) {
    const size_t n = std::min<size_t>(left, 32767);
    nulls.writeByte(0x0A);
    nulls.writeShort(static_cast<int16_t>(n));
    nulls.writeBytes(common::Bytes(n, 0x00));
    left -= n;
  }
  // A budget based on length 0 is the bare allowance, which these nulls exceed. The next call uses
  // the same bytes with the default budget, where four times the document's length covers the
  // small excess.
  EXPECT_THROW(S().binary2Array(nulls, TDataSerializer::decodeBudget(0)), DecodeBudgetException);
  EXPECT_NO_THROW(S().binary2Array(nulls));

  // JSON texts have no compression, so their length is their budget's base:
  // a text of "[[],[],...]" is read, values and all.
  std::string empties = "[";
  // JSON has no 16-bit count, so an array can hold far more than the 32767 elements the binary
  // form can write. The text is 900001 characters long.
  for (int i = 0; i < 300000; ++i) empties += i == 0 ? "[]" : ",[]";
  empties += "]";
  EXPECT_EQ(S().json2array(empties)->size(), 300000);
}

TEST(BinaryFormTest, NestingIsBoundedWhenEncoding) {
  auto outer = TArray::newInstance();
  auto innermost = outer;
  // The outer array is level 1 and the loop adds 511 more, which brings the chain exactly to the
  // limit. The innermost array stays at hand so that one more level can be added below.
  for (int i = 1; i < TDataSerializer::kMaxDepth; ++i) {
    auto next = TArray::newInstance();
    innermost->addTArray(next);
    innermost = next;
  }
  EXPECT_EQ(outer->toBinary().bytes(), NestedArrays(TDataSerializer::kMaxDepth));
  // This makes level 513, which both encoders must refuse. The change is visible through outer
  // because the containers are shared, not copied.
  innermost->addTArray(TArray::newInstance());
  EXPECT_THROW(outer->toBinary(), common::InvalidDataException);
  EXPECT_THROW(outer->toJson(), common::InvalidDataException);

  // A container that holds itself is refused, not followed forever.
  auto cycle = TObject::newInstance();
  cycle->putTObject("self", cycle);
  EXPECT_THROW(cycle->toBinary(), common::InvalidDataException);
  EXPECT_THROW(cycle->toJson(), common::InvalidDataException);
  // The object holds a shared pointer to itself, so without this removal its reference count would
  // never reach zero and it would leak.
  cycle->del("self");
}

TEST(BinaryFormTest, CountsAbove32767CannotBeWritten) {
  TObject obj;
  // 32767 is the largest count a signed 16-bit field can hold. The keys are distinct numbers, so
  // each call adds an entry instead of replacing one.
  for (int i = 0; i < 32767; ++i) obj.putBool(std::to_string(i), true);
  ByteArray bytes = obj.toBinary();
  EXPECT_EQ(S().binary2Object(bytes)->size(), 32767);
  obj.putBool("one more", true);
  EXPECT_THROW(obj.toBinary(), common::OverflowException);

  TArray arr;
  for (int i = 0; i < 32768; ++i) arr.addNull();
  EXPECT_THROW(arr.toBinary(), common::OverflowException);
  // Removing one element brings the array back to the limit. Its length is then the 3-byte header
  // plus one tag byte for each null.
  arr.del(0);
  EXPECT_EQ(arr.toBinary().length(), 3 + 32767);
}

TEST(BinaryFormTest, WrappersThatCannotBeWrittenFail) {
  // The typed setters can't produce these states, so the wrappers are built by hand. Tag 12 is one
  // past the object tag 0B and belongs to no kind.
  TObject unknownTag;
  unknownTag.put("k", TDataWrapper(static_cast<TDataType>(12), int32_t{1}));
  EXPECT_EQ(MessageOf<common::InvalidDataException>([&] { unknownTag.toBinary(); }),
            "Unrecognized type in Object serialization: 12");

  // The tag and the stored value must agree: the text "1" is not converted to an INT, and the
  // empty value tried next is not written as 0.
  TObject mismatch;
  mismatch.put("k", TDataWrapper(TDataType::INT, std::string("1")));
  EXPECT_THAT(MessageOf<common::InvalidCastException>([&] { mismatch.toBinary(); }),
              HasSubstr("a INT value holding STRING"));

  TObject emptyInt;
  emptyInt.put("k", TDataWrapper(TDataType::INT, std::monostate{}));
  EXPECT_THROW(emptyInt.toBinary(), common::InvalidCastException);

  // A string's length is an unsigned 16-bit number, so 65535 bytes fit and 65536 do not, unlike
  // the signed container counts.
  TObject longText;
  longText.putString("k", std::string(65536, 'x'));
  EXPECT_THROW(longText.toBinary(), common::OverflowException);
  longText.putString("k", std::string(65535, 'x'));
  // The sum is the object header (3), the key's length and its one character (3), the STRING tag
  // (1), the text length (2) and the text.
  EXPECT_EQ(longText.toBinary().length(), 3 + 3 + 1 + 2 + 65535);
}

// ---- JSON ----

TEST(JsonFormTest, DecodingTypesEachValueByItsKind) {
  const auto obj =
      TObject::newFromJson(R"({"x":1,"y":2.5,"z":"text","w":[1,2],"v":{"t":true},"big":4294967296,)"
                           R"("neg":-2147483648,"d":1.0,"e":"\u00e9"})");
  ASSERT_NE(dynamic_cast<TObjectLite*>(obj.get()), nullptr);
  // An integer becomes an INT when it fits 32 bits and a LONG otherwise: -2147483648 is the
  // smallest INT, while 4294967296 is 2^32 and needs a LONG. A decimal point makes a DOUBLE even
  // when the value is whole, as in 1.0.
  const struct {
    const char* key;
    TDataType type;
  } cases[] = {{"x", TDataType::INT},    {"y", TDataType::DOUBLE},  {"z", TDataType::STRING},
               {"w", TDataType::TARRAY}, {"v", TDataType::TOBJECT}, {"big", TDataType::LONG},
               {"neg", TDataType::INT},  {"d", TDataType::DOUBLE},  {"e", TDataType::STRING}};
  for (const auto& c : cases) EXPECT_EQ(obj->get(c.key).getTypeId(), c.type) << c.key;
  EXPECT_EQ(obj->getInt("x"), 1);
  EXPECT_EQ(obj->getDouble("y"), 2.5);
  EXPECT_EQ(obj->getString("z"), "text");
  EXPECT_EQ(obj->getLong("big"), int64_t{4294967296});
  EXPECT_EQ(obj->getString("e"), "é");
  const auto w = obj->getTArray("w");
  ASSERT_NE(dynamic_cast<TArrayLite*>(w.get()), nullptr);
  EXPECT_EQ(w->get(0).getTypeId(), TDataType::INT);
  EXPECT_EQ(w->getByte(1), 2);  // Lite: an INT read as a byte
  const auto v = obj->getTObject("v");
  ASSERT_NE(dynamic_cast<TObjectLite*>(v.get()), nullptr);
  EXPECT_TRUE(v->getBool("t"));

  // The same rules hold with an array at the top. The Lite getters narrow what they find: 1.5 is
  // stored as a DOUBLE and read as a float, and -1 read as an unsigned byte is 255.
  const auto arr = TArray::newFromJson(R"([[1.5],{"k":-1}])");
  ASSERT_NE(dynamic_cast<TArrayLite*>(arr.get()), nullptr);
  EXPECT_EQ(arr->getTArray(0)->getFloat(0), 1.5f);
  EXPECT_EQ(arr->getTObject(1)->getByte("k"), 255);
}

TEST(JsonFormTest, DecodingFailuresHaveTheirMessages) {
  // The length check comes before parsing, so "{" is reported as too short and not as bad syntax.
  // It counts characters, not bytes: "中" takes three bytes in UTF-8 but gives a length of 1.
  // Nulls, which the binary form carries, are refused when decoding JSON.
  const struct {
    const char* name;
    bool asArray;
    std::string text;
    std::string message;
  } cases[] = {
      {"null member", false, R"({"a":1,"n":null})", "Unknown DataType! null"},
      {"null element", true, "[1,null]", "Unknown DataType! null"},
      {"one character", false, "{", "Can't decode Object. JSON String is too short. Len: 1"},
      {"empty", true, "", "Can't decode Object. JSON String is too short. Len: 0"},
      {"one non-ASCII character", false, "中",
       "Can't decode Object. JSON String is too short. Len: 1"},
      {"array as object", false, "[1,2]", "Can't decode Object. JSON text is not an object: array"},
      {"object as array", true, "{}", "Can't decode Array. JSON text is not an array: object"},
      {"number as object", false, "42",
       "Can't decode Object. JSON text is not an object: 32-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asArray) {
      EXPECT_EQ(MessageOf<common::InvalidDataException>([&] { S().json2array(c.text); }),
                c.message);
    } else {
      EXPECT_EQ(MessageOf<common::InvalidDataException>([&] { S().json2object(c.text); }),
                c.message);
    }
  }
  // Bad syntax raises FormatException, apart from the InvalidDataException used for well-formed
  // text of the wrong shape. The last text shows that trailing characters are an error here,
  // although the binary decoder ignores trailing bytes.
  for (const char* text : {R"({"a":})", R"({"a":1)", "{'a':1}", R"({"a":1} x)"}) {
    EXPECT_THROW(S().json2object(text), common::FormatException) << text;
  }
}

TEST(JsonFormTest, DeepJsonDocumentsFailCleanly) {
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  // Only the common base type is required, so it doesn't matter whether the parser or the
  // serializer refuses the depth first.
  EXPECT_THROW(S().json2array(deepArray), common::Exception);
  std::string deepObject;
  for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
  deepObject += "1" + std::string(100000, '}');
  EXPECT_THROW(S().json2object(deepObject), common::Exception);
  // The depth limit is the same as for binary, and a document exactly at it still decodes.
  const int ok = TDataSerializer::kMaxDepth;
  EXPECT_NO_THROW(S().json2array(std::string(ok, '[') + std::string(ok, ']')));
}

TEST(JsonFormTest, EncodingWritesEachKindAsItsPlainValue) {
  auto inner = TArray::newInstance();
  inner->addInt(1);
  inner->addString("a");
  // Kinds the JSON grammar lacks lose their tag: BYTE, SHORT, INT and LONG are all plain integers,
  // and a byte array is a list of numbers. A float is printed from its own precision, so 0.1f
  // gives 0.1 and not the longer digits of its double value. Non-ASCII characters are escaped,
  // which keeps the output ASCII.
  const struct {
    const char* name;
    std::function<void(ITObject&)> put;
    std::string json;
  } cases[] = {
      {"NULL", [](ITObject& o) { o.putNull("k"); }, R"({"k":null})"},
      {"null STRING", [](ITObject& o) { o.putString("k", std::nullopt); }, R"({"k":null})"},
      {"BOOL", [](ITObject& o) { o.putBool("k", false); }, R"({"k":false})"},
      {"BYTE", [](ITObject& o) { o.putByte("k", 200); }, R"({"k":200})"},
      {"SHORT", [](ITObject& o) { o.putShort("k", -3); }, R"({"k":-3})"},
      {"INT", [](ITObject& o) { o.putInt("k", 7); }, R"({"k":7})"},
      {"LONG", [](ITObject& o) { o.putLong("k", int64_t{1} << 40); }, R"({"k":1099511627776})"},
      {"FLOAT shortest", [](ITObject& o) { o.putFloat("k", 0.1f); }, R"({"k":0.1})"},
      // Shortest form: a whole number has no decimal point and reads back as INT.
      {"FLOAT whole", [](ITObject& o) { o.putFloat("k", 1.0f); }, R"({"k":1})"},
      {"DOUBLE", [](ITObject& o) { o.putDouble("k", 2.5); }, R"({"k":2.5})"},
      {"STRING escaped", [](ITObject& o) { o.putString("k", "é\"\n"); }, R"({"k":"\u00e9\"\n"})"},
      {"BYTE_ARRAY",
       [](ITObject& o) {
         o.putByteArray("k", {0, 255});
       },
       R"({"k":[0,255]})"},
      {"TARRAY", [&](ITObject& o) { o.putTArray("k", inner); }, R"({"k":[1,"a"]})"},
      {"TOBJECT", [](ITObject& o) { o.putTObject("k", TObject::newInstance()); }, R"({"k":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TObject obj;
    c.put(obj);
    EXPECT_EQ(obj.toJson(), c.json);
  }
  // In arrays a null is written in place, so later elements keep their positions.
  TArray arr;
  arr.addByteArray(ByteArray(common::Bytes{1, 2}));
  arr.addNull();
  EXPECT_EQ(arr.toJson(), "[[1,2],null]");
}

TEST(JsonFormTest, EncodedTextDecodesToTheSameValues) {
  const auto original = EveryKind();
  original->del("null");  // JSON null does not decode
  // A null string is also written as JSON null, so it would stop the decoding just as the null
  // entry does.
  original->del("nullString");
  // Index 1 is the nested null. Removing it moves the byte array to index 1 and the object to
  // index 2, which the checks below rely on.
  original->getTArray("array")->del(1);
  const std::string text = original->toJson();
  const auto back = TObject::newFromJson(text);
  EXPECT_EQ(back->size(), original->size());
  ExpectEveryKindScalars(*back);
  // A byte array comes back as an array of numbers, readable as bytes.
  const auto bytes = back->getTArray("bytes");
  ASSERT_EQ(bytes->size(), 3);
  EXPECT_EQ(bytes->getByte(2), 255);
  const auto arr = back->getTArray("array");
  ASSERT_EQ(arr->size(), 3);
  EXPECT_FALSE(arr->getBool(0));
  EXPECT_EQ(arr->getTArray(1)->getByte(1), 8);
  EXPECT_EQ(arr->getTObject(2)->getInt("x"), 1);
  // The decoded object encodes to binary like any other.
  ByteArray binary = back->toBinary();
  EXPECT_EQ(S().binary2Object(binary)->getTArray("array")->size(), 3);
}

TEST(JsonFormTest, ObjectKeyOrderInTextIsTheMapsAndEveryKeyIsPresent) {
  TObject obj;
  for (int i = 0; i < 50; ++i) obj.putInt(std::string("k").append(std::to_string(i)), i);
  // The text is read with the JSON parser directly, not with the serializer, so the check doesn't
  // depend on the decoder tested above.
  const common::Json parsed = common::Json::Parse(obj.toJson());
  ASSERT_TRUE(parsed.IsObject());
  // Entries are looked up by key, so the order in which the map writes them makes no difference.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(parsed.At(std::string("k").append(std::to_string(i))).AsInt32(), i);
}

}  // namespace
}  // namespace nimbra::client
