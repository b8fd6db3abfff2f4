/*
 * Checks what the typed getters, setters and deletes of TObject and TArray promise, then the Lite
 * variants, which convert on some reads. Most tests store a value, read it back through a getter
 * and compare the result or the exception. Three situations are kept apart throughout: an entry of
 * another kind, an entry holding null, and no entry at all. The first part drives both containers
 * from one table of kinds, so a rule is tried on keys and indexes together. The tests share no
 * state, as each builds its own containers.
 */
#include "net/t_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/errors.h"
#include "net/t_array.h"
#include "net/t_array_lite.h"
#include "net/t_object_lite.h"

namespace nimbra::client {
namespace {

using ::testing::ElementsAre;

// One putter and one getter per kind, so every (stored, requested) pair of
// the typed-get rule can be tried on objects and arrays alike.
struct Kind {
  // The tag that get() must report after putIn or addTo has run.
  TDataType type;
  // Stores under the key "k", the same key getFrom reads; the two must stay in step, or a read
  // would find no entry and return a default instead of testing the kind.
  std::function<void(ITObject&)> putIn;
  std::function<void(ITArray&)> addTo;
  // The lambdas discard the value read, since callers only ask whether the call throws.
  std::function<void(const ITObject&)> getFrom;
  // Reads index 0, so the array passed in must hold the element under test first.
  std::function<void(const ITArray&)> getAt;
};

// Lists eleven kinds. NULL_ is not among them, because null entries follow other rules and have
// their own test. The loops below walk this list, so a kind that is missing here is not tried by
// them.
std::vector<Kind> AllKinds() {
  return {
      {TDataType::BOOL, [](ITObject& o) { o.putBool("k", true); },
       [](ITArray& a) { a.addBool(true); }, [](const ITObject& o) { o.getBool("k"); },
       [](const ITArray& a) { a.getBool(0); }},
      {TDataType::BYTE, [](ITObject& o) { o.putByte("k", 1); }, [](ITArray& a) { a.addByte(1); },
       [](const ITObject& o) { o.getByte("k"); }, [](const ITArray& a) { a.getByte(0); }},
      {TDataType::SHORT, [](ITObject& o) { o.putShort("k", 1); }, [](ITArray& a) { a.addShort(1); },
       [](const ITObject& o) { o.getShort("k"); }, [](const ITArray& a) { a.getShort(0); }},
      {TDataType::INT, [](ITObject& o) { o.putInt("k", 1); }, [](ITArray& a) { a.addInt(1); },
       [](const ITObject& o) { o.getInt("k"); }, [](const ITArray& a) { a.getInt(0); }},
      {TDataType::LONG, [](ITObject& o) { o.putLong("k", 1); }, [](ITArray& a) { a.addLong(1); },
       [](const ITObject& o) { o.getLong("k"); }, [](const ITArray& a) { a.getLong(0); }},
      {TDataType::FLOAT, [](ITObject& o) { o.putFloat("k", 1); }, [](ITArray& a) { a.addFloat(1); },
       [](const ITObject& o) { o.getFloat("k"); }, [](const ITArray& a) { a.getFloat(0); }},
      {TDataType::DOUBLE, [](ITObject& o) { o.putDouble("k", 1); },
       [](ITArray& a) { a.addDouble(1); }, [](const ITObject& o) { o.getDouble("k"); },
       [](const ITArray& a) { a.getDouble(0); }},
      {TDataType::STRING, [](ITObject& o) { o.putString("k", "s"); },
       [](ITArray& a) { a.addString("s"); }, [](const ITObject& o) { o.getString("k"); },
       [](const ITArray& a) { a.getString(0); }},
      {TDataType::BYTE_ARRAY, [](ITObject& o) { o.putByteArray("k", {1}); },
       [](ITArray& a) { a.addByteArray(ByteArray(common::Bytes{1})); },
       [](const ITObject& o) { o.getByteArray("k"); }, [](const ITArray& a) { a.getByteArray(0); }},
      {TDataType::TARRAY, [](ITObject& o) { o.putTArray("k", TArray::newInstance()); },
       [](ITArray& a) { a.addTArray(TArray::newInstance()); },
       [](const ITObject& o) { o.getTArray("k"); }, [](const ITArray& a) { a.getTArray(0); }},
      {TDataType::TOBJECT, [](ITObject& o) { o.putTObject("k", TObject::newInstance()); },
       [](ITArray& a) { a.addTObject(TObject::newInstance()); },
       [](const ITObject& o) { o.getTObject("k"); }, [](const ITArray& a) { a.getTObject(0); }},
  };
}

// True for the kinds whose getters can return "nothing", as an empty optional or a null pointer.
// The others return plain values and have no way to express null.
bool IsReference(TDataType t) {
  return t == TDataType::STRING || t == TDataType::BYTE_ARRAY || t == TDataType::TARRAY ||
         t == TDataType::TOBJECT;
}

// Tries 11 x 11 = 121 pairs on each container: the 11 matching pairs must read, the other 110 must
// throw.
TEST(TypedGetTest, OnlyTheStoredKindIsReadable) {
  const auto kinds = AllKinds();
  for (const Kind& stored : kinds) {
    TObject obj;
    stored.putIn(obj);
    TArray arr;
    stored.addTo(arr);
    // Confirms the tag the setter wrote before the getters are tried, so a wrong tag can be told
    // from a getter that checks wrongly.
    EXPECT_EQ(obj.get("k").getTypeId(), stored.type);
    EXPECT_EQ(arr.get(0).getTypeId(), stored.type);
    for (const Kind& wanted : kinds) {
      SCOPED_TRACE(TDataTypeName(stored.type) + " read as " + TDataTypeName(wanted.type));
      if (stored.type == wanted.type) {
        EXPECT_NO_THROW(wanted.getFrom(obj));
        EXPECT_NO_THROW(wanted.getAt(arr));
      } else {
        // Nothing is widened or parsed: the INT 1 read with getLong throws although a long could
        // hold it.
        EXPECT_THROW(wanted.getFrom(obj), common::InvalidCastException);
        EXPECT_THROW(wanted.getAt(arr), common::InvalidCastException);
      }
    }
  }
}

// A null entry exists, so the defaults for absent entries do not apply: getInt on it throws, where
// getInt on a missing key gives 0.
TEST(TypedGetTest, NullEntriesFailValueGetsAndGiveNullReferences) {
  for (const Kind& wanted : AllKinds()) {
    SCOPED_TRACE(TDataTypeName(wanted.type));
    TObject obj;
    obj.putNull("k");
    TArray arr;
    arr.addNull();
    if (IsReference(wanted.type)) {
      EXPECT_NO_THROW(wanted.getFrom(obj));
      EXPECT_NO_THROW(wanted.getAt(arr));
    } else {
      EXPECT_THROW(wanted.getFrom(obj), common::InvalidCastException);
      EXPECT_THROW(wanted.getAt(arr), common::InvalidCastException);
    }
  }
  TObject obj;
  obj.putNull("k");
  // The loop above only shows that these reads do not throw; these lines pin down what they
  // return.
  EXPECT_EQ(obj.getString("k"), std::nullopt);
  EXPECT_EQ(obj.getTObject("k"), nullptr);
  EXPECT_EQ(obj.getByteArray("k"), std::nullopt);
}

TEST(TypedGetTest, AbsentEntriesGiveDefaults) {
  // Being const, the object can only be read here, so a lookup of a missing key has to work
  // through const getters.
  const TObject obj;
  EXPECT_FALSE(obj.getBool("x"));
  EXPECT_EQ(obj.getByte("x"), 0);
  EXPECT_EQ(obj.getShort("x"), 0);
  EXPECT_EQ(obj.getInt("x"), 0);
  EXPECT_EQ(obj.getLong("x"), 0);
  EXPECT_EQ(obj.getFloat("x"), 0.0f);
  EXPECT_EQ(obj.getDouble("x"), 0.0);
  EXPECT_EQ(obj.getString("x"), std::nullopt);
  EXPECT_EQ(obj.getUtfString("x"), std::nullopt);
  EXPECT_EQ(obj.getByteArray("x"), std::nullopt);
  EXPECT_EQ(obj.getTArray("x"), nullptr);
  EXPECT_EQ(obj.getTObject("x"), nullptr);
  // isNull is true for a missing key as well as for a null entry; containsKey is what tells the
  // two apart.
  EXPECT_TRUE(obj.isNull("x"));
  EXPECT_FALSE(obj.containsKey("x"));
  // get() returns a wrapper rather than a plain value and has no default, so it throws where the
  // typed getters do not.
  EXPECT_THROW(obj.get("x"), common::KeyNotFoundException);

  TArray arr;
  // With one element, index 1 is the first position past the end, the boundary between a real read
  // and a default.
  arr.addInt(1);
  EXPECT_EQ(arr.getInt(1), 0);
  EXPECT_EQ(arr.getString(5), std::nullopt);
  EXPECT_EQ(arr.getTObject(1), nullptr);
  EXPECT_TRUE(arr.isNull(1));
  // getClass returns a variant, and monostate is its "no value" alternative, so a caller can ask
  // past the end without catching anything.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(arr.getClass(1)));
  EXPECT_THROW(arr.get(1), common::ArgumentOutOfRangeException);
}

// Only indexes past the end count as absent. A negative index throws even from getString and
// isNull, which have a "nothing" result they could have returned.
TEST(TypedGetTest, NegativeArrayIndexIsAnError) {
  TArray arr;
  arr.addInt(1);
  EXPECT_THROW(arr.getInt(-1), common::ArgumentOutOfRangeException);
  EXPECT_THROW(arr.getString(-1), common::ArgumentOutOfRangeException);
  EXPECT_THROW(arr.get(-1), common::ArgumentOutOfRangeException);
  EXPECT_THROW(arr.isNull(-1), common::ArgumentOutOfRangeException);
  EXPECT_THROW(arr.del(-1), common::ArgumentOutOfRangeException);
  // The rejected del must leave the element in place.
  EXPECT_EQ(arr.size(), 1);
}

TEST(TypedGetTest, ValuesReadBackAsStored) {
  TObject obj;
  obj.putBool("b", true);
  // 255 is the top of an unsigned byte; a signed one would read back as -1.
  obj.putByte("y", 255);
  // The lowest 16-bit value, so a sign lost on the way would show.
  obj.putShort("s", -32768);
  obj.putInt("i", -7);
  obj.putLong("l", std::numeric_limits<int64_t>::min());
  // 0.1 has no exact binary form, so 0.1f and 0.1 are different numbers. Comparing with plain
  // equality shows that each kind keeps its own precision.
  obj.putFloat("f", 0.1f);
  obj.putDouble("d", 0.1);
  // Written with putUtfString but read with getString below, so the two must agree on the stored
  // kind and on the bytes of non-ASCII text.
  obj.putUtfString("u", "中文");
  obj.putByteArray("a", {1, 2, 3});
  auto inner = TObject::newInstance();
  obj.putTObject("o", inner);
  EXPECT_TRUE(obj.getBool("b"));
  EXPECT_EQ(obj.getByte("y"), 255);
  EXPECT_EQ(obj.getShort("s"), -32768);
  EXPECT_EQ(obj.getInt("i"), -7);
  EXPECT_EQ(obj.getLong("l"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(obj.getFloat("f"), 0.1f);
  EXPECT_EQ(obj.getDouble("d"), 0.1);
  EXPECT_EQ(obj.getString("u"), "中文");
  EXPECT_THAT(*obj.getByteArray("a"), ElementsAre(1, 2, 3));
  EXPECT_EQ(obj.getTObject("o"), inner);  // held by reference, not copied
}

TEST(TObjectTest, IsNullTestsTheValueWhileTheArrayTestsTheTag) {
  TObject obj;
  // Makes an entry that has the tag STRING but no value, the one case where the two containers
  // answer isNull differently.
  obj.putString("k", std::nullopt);
  EXPECT_TRUE(obj.isNull("k"));
  EXPECT_TRUE(obj.containsKey("k"));
  EXPECT_EQ(obj.get("k").getTypeId(), TDataType::STRING);

  TArray arr;
  arr.addString(std::nullopt);
  arr.addNull();
  // Index 0 is tagged STRING and so is not null to the array, though getString on it gives
  // nothing. Code that moves between the containers cannot rely on isNull alone for strings.
  EXPECT_FALSE(arr.isNull(0));
  EXPECT_TRUE(arr.isNull(1));
  EXPECT_EQ(arr.getString(0), std::nullopt);
}

// The second put changes the kind as well as the value, so the old INT tag must not survive.
TEST(TObjectTest, PutReplacesAndKeepsOneEntry) {
  TObject obj;
  obj.putInt("k", 1);
  obj.putString("k", "two");
  EXPECT_EQ(obj.size(), 1);
  EXPECT_EQ(obj.getString("k"), "two");
  EXPECT_THAT(obj.getKeys(), ElementsAre("k"));
}

TEST(TObjectTest, KeysEnumerateInInsertionOrderAndDeletedPlacesAreReused) {
  TObject obj;
  for (const char* key : {"z", "a", "m", "b"}) obj.putInt(key, 0);
  // Neither sorted nor hashed order would give this sequence by design; it is the order of the
  // puts.
  EXPECT_THAT(obj.getKeys(), ElementsAre("z", "a", "m", "b"));
  obj.del("a");
  obj.del("missing");  // not an error
  EXPECT_EQ(obj.size(), 3);
  EXPECT_FALSE(obj.containsKey("a"));
  EXPECT_THAT(obj.getKeys(), ElementsAre("z", "m", "b"));
  // "a" left a gap at position 1 and "n" fills it, so a new key is not necessarily the last one
  // listed.
  obj.putInt("n", 0);
  EXPECT_THAT(obj.getKeys(), ElementsAre("z", "n", "m", "b"));
  // No gap is left by now, so "q" goes to the end.
  obj.putInt("q", 0);
  EXPECT_THAT(obj.getKeys(), ElementsAre("z", "n", "m", "b", "q"));
}

TEST(TObjectTest, LargeObjectsFindReplaceAndDeleteLikeSmallOnes) {
  // Past a few dozen keys lookups go through a key index; it must follow
  // every put and del.
  TObject obj;
  // Mirrors the order the object should list. Key "k" plus i sits at index i, which lets the steps
  // below address places by number.
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    obj.putInt(std::string("k").append(std::to_string(i)), i);
    expected.push_back(std::string("k").append(std::to_string(i)));
  }
  // Replacing a value must not move its key, so expected needs no change for this line.
  obj.putInt("k7", -7);
  obj.del("k3");
  obj.del("k50");
  EXPECT_EQ(obj.size(), 98);
  EXPECT_EQ(obj.getInt("k7"), -7);
  EXPECT_FALSE(obj.containsKey("k3"));
  EXPECT_FALSE(obj.containsKey("k50"));
  EXPECT_EQ(obj.getInt("k99"), 99);
  obj.putInt("new", 1);  // takes the place last freed
  // k50 was deleted last, so its place is reused first. This must come before the erase below,
  // which shifts later entries down by one and would leave index 50 pointing at k51.
  expected[50] = "new";
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(obj.getKeys(), expected);
  EXPECT_EQ(obj.getInt("new"), 1);
  obj.putInt("k3", 3);  // and then the one freed before it
  // With both gaps filled, the count is back to 98 + 2 = 100 and k3 stands at its old index.
  EXPECT_EQ(obj.getKeys()[3], "k3");
  EXPECT_EQ(obj.size(), 100);
}

TEST(TObjectTest, KeysAreCaseSensitive) {
  TObject obj;
  obj.putInt("Key", 1);
  obj.putInt("key", 2);
  EXPECT_EQ(obj.size(), 2);
  EXPECT_EQ(obj.getInt("Key"), 1);
  // "KEY" matches neither stored spelling, so it is absent and reads as 0.
  EXPECT_EQ(obj.getInt("KEY"), 0);
}

// A null pointer given to a typed put keeps the container's tag, TOBJECT here, rather than
// becoming a NULL_ entry. isNull still reports true, as the object looks at the value.
TEST(TObjectTest, NullContainersAreHeldAsNoValue) {
  TObject obj;
  obj.putTObject("o", nullptr);
  obj.putTArray("a", nullptr);
  EXPECT_TRUE(obj.isNull("o"));
  EXPECT_EQ(obj.get("o").getTypeId(), TDataType::TOBJECT);
  EXPECT_EQ(obj.getTObject("o"), nullptr);
  EXPECT_EQ(obj.getTArray("a"), nullptr);
}

TEST(TArrayTest, DelShiftsDownAndIgnoresIndexesPastTheEnd) {
  TArray arr;
  for (int i = 0; i < 3; ++i) arr.addInt(i);
  // Index 5 is well past the end and 3 is the first position past it; both must leave the three
  // elements alone.
  arr.del(5);
  arr.del(3);
  EXPECT_EQ(arr.size(), 3);
  arr.del(0);
  EXPECT_EQ(arr.size(), 2);
  // From 0, 1, 2 the first element goes, so 1 moves to index 0 and 2 to index 1.
  EXPECT_EQ(arr.getInt(0), 1);
  EXPECT_EQ(arr.getInt(1), 2);
}

TEST(TArrayTest, ByteArrayElementsGiveAFreshBufferOverTheBytes) {
  ByteArray source;
  // Written with the highest byte first, giving the bytes 1, 2, 3, 4 that are checked below.
  source.writeInt(0x01020304);
  source.readByte();  // the source position does not matter
  TArray arr;
  arr.addByteArray(source);
  EXPECT_THAT(std::get<common::Bytes>(arr.get(0).getObject()), ElementsAre(1, 2, 3, 4));
  std::optional<ByteArray> copy = arr.getByteArray(0);
  ASSERT_TRUE(copy.has_value());
  // The returned buffer starts at 0, so readInt sees all four bytes without a rewind.
  EXPECT_EQ(copy->position(), 0);
  EXPECT_EQ(copy->readInt(), 0x01020304);
}

// The text is meant for reading, not for restoring the value: a byte array gives only its length,
// and null gives an empty string. A byte prints as a number, not as a character, and 0.1f prints
// in short form without its rounding digits.
TEST(TDataWrapperTest, ToStringGivesTheValuesText) {
  auto inner = TArray::newInstance();
  inner->addInt(1);
  const struct {
    TDataWrapper wrapper;
    std::string text;
  } cases[] = {
      {TDataWrapper(), ""},
      {TDataWrapper(TDataType::BOOL, true), "true"},
      {TDataWrapper(TDataType::BYTE, uint8_t{200}), "200"},
      {TDataWrapper(TDataType::SHORT, int16_t{-3}), "-3"},
      {TDataWrapper(TDataType::LONG, int64_t{1} << 40), "1099511627776"},
      {TDataWrapper(TDataType::FLOAT, 0.1f), "0.1"},
      {TDataWrapper(TDataType::DOUBLE, 2.5), "2.5"},
      {TDataWrapper(TDataType::STRING, std::string("hi")), "hi"},
      {TDataWrapper(TDataType::BYTE_ARRAY, common::Bytes{1, 2}), "byte[2]"},
      {TDataWrapper(TDataType::TARRAY, std::shared_ptr<ITArray>(inner)), "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wrapper.ToString(), c.text);
  EXPECT_EQ(TDataTypeName(TDataType::NULL_), "NULL");
  EXPECT_EQ(TDataTypeName(TDataType::BYTE_ARRAY), "BYTE_ARRAY");
  // 12 has no named kind, so the name falls back to the number itself.
  EXPECT_EQ(TDataTypeName(static_cast<TDataType>(12)), "12");
}

// ---- the Lite variants ----

TEST(LiteTest, ByteReadsAnIntWithNegativesShifted) {
  // Accepts -256 to 255. Negative values get 256 added, so -1 gives 255, -128 gives 128 and -256
  // gives 0. 256 and -257 are the first values outside on either side.
  const struct {
    int32_t stored;
    int expected;  // -1: overflow
  } cases[] = {{-1, 255},  {200, 200}, {0, 0},
               {255, 255}, {-256, 0},  {-128, 128},
               {256, -1},  {-257, -1}, {std::numeric_limits<int32_t>::min(), -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TObjectLite obj;
    obj.putInt("b", c.stored);
    TArrayLite arr;
    arr.addInt(c.stored);
    if (c.expected < 0) {
      EXPECT_THROW(obj.getByte("b"), common::OverflowException);
      EXPECT_THROW(arr.getByte(0), common::OverflowException);
    } else {
      EXPECT_EQ(obj.getByte("b"), c.expected);
      EXPECT_EQ(arr.getByte(0), c.expected);
    }
  }
}

TEST(LiteTest, ShortReadsAnIntWithRangeCheck) {
  // Unlike the byte read, negatives are not shifted: -1 stays -1. The limits -32768 and 32767
  // pass, and one step beyond either overflows.
  const struct {
    int32_t stored;
    bool overflows;
  } cases[] = {{-32768, false}, {32767, false}, {-1, false},
               {32768, true},   {-32769, true}, {70000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TObjectLite obj;
    obj.putInt("s", c.stored);
    TArrayLite arr;
    arr.addInt(c.stored);
    if (c.overflows) {
      EXPECT_THROW(obj.getShort("s"), common::OverflowException);
      EXPECT_THROW(arr.getShort(0), common::OverflowException);
    } else {
      EXPECT_EQ(obj.getShort("s"), c.stored);
      EXPECT_EQ(arr.getShort(0), c.stored);
    }
  }
}

TEST(LiteTest, FloatNarrowsADoubleWithoutRangeCheck) {
  // A double too large for a float becomes infinity with its sign kept, where the integer reads
  // above would throw. The largest float, stored as a double, must come back unchanged.
  const struct {
    double stored;
    float expected;
  } cases[] = {
      {1.5, 1.5f},
      {0.1, 0.1f},
      {1e300, std::numeric_limits<float>::infinity()},
      {-1e300, -std::numeric_limits<float>::infinity()},
      {static_cast<double>(std::numeric_limits<float>::max()), std::numeric_limits<float>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TObjectLite obj;
    obj.putDouble("f", c.stored);
    EXPECT_EQ(obj.getFloat("f"), c.expected);
    TArrayLite arr;
    arr.addDouble(c.stored);
    EXPECT_EQ(arr.getFloat(0), c.expected);
  }
  // NaN is not equal to itself, so it cannot go in the table, whose loop compares with equality.
  TObjectLite nan;
  nan.putDouble("f", std::nan(""));
  EXPECT_TRUE(std::isnan(nan.getFloat("f")));
}

// The stored kind decides whether a conversion is tried, not whether the value would fit: the LONG
// 5 fits a byte and the INT 2 fits a float, yet both reads throw.
TEST(LiteTest, ConversionsStillRequireTheJsonKinds) {
  TObjectLite obj;
  obj.putInt("i", 2);
  obj.putLong("l", 5);
  obj.putDouble("d", 2.0);
  obj.putByte("y", 1);
  EXPECT_THROW(obj.getFloat("i"), common::InvalidCastException);
  EXPECT_THROW(obj.getByte("l"), common::InvalidCastException);
  EXPECT_THROW(obj.getShort("d"), common::InvalidCastException);
  EXPECT_THROW(obj.getByte("y"), common::InvalidCastException);  // a true BYTE is no INT
  // getInt, getLong and getDouble are not widened.
  EXPECT_THROW(obj.getLong("i"), common::InvalidCastException);
  EXPECT_THROW(obj.getDouble("i"), common::InvalidCastException);
  // Absent entries still read as 0.
  EXPECT_EQ(obj.getByte("x"), 0);
  EXPECT_EQ(obj.getShort("x"), 0);
  EXPECT_EQ(obj.getFloat("x"), 0.0f);
  TArrayLite arr;
  // The array is empty, so index 3 is past the end and gives the default instead of a conversion.
  EXPECT_EQ(arr.getByte(3), 0);
}

}  // namespace
}  // namespace nimbra::client
