// TDataSerializer: typed objects and arrays to their binary form (the
// payload of every packet and HTTP body) and JSON text (how parameters
// cross to and from the scripts), and back. One stateless instance, me();
// every operation is reentrant and may run on any thread.
//
// Binary: a document is one TOBJECT or TARRAY value: a type code byte, a
// big-endian signed 16-bit count, then the entries (key string, typed value)
// or elements, nested containers written in place. Decoding starts at
// position 0 of the buffer, ignores bytes after the document and gives plain
// TObject/TArray containers.
//
// JSON: encoding flattens the container into common::Json (an object's
// member order is the hash map's); a byte array becomes an array of byte
// numbers, a FLOAT the double with the float's shortest text. Decoding gives
// TObjectLite/TArrayLite: 32-bit integers are INT, wider ones LONG, numbers
// with a decimal point DOUBLE; a JSON null fails.
//
// Failures throw with the messages below (common::InvalidDataException for
// malformed documents, common::OverflowException for counts and texts too
// long to write, common::InvalidCastException for a wrapper whose value is
// not of its tag's kind, the byte buffer's common::EndOfStreamException for
// a truncated document, common::FormatException for text that is not JSON).
// Documents nested deeper than kMaxDepth are refused in both directions and
// in both forms, so a hostile document cannot exhaust the stack, and a count
// or length larger than the remaining bytes fails before anything is
// allocated for it.
//
// Decoding also counts what it builds, so a small document (or a small
// compressed frame that inflates to millions of one-byte NULL values)
// cannot take gigabytes once decoded: every value costs kValueCost bytes,
// and every key, text and byte array its length besides. Past the budget
// (decodeBudget of the bytes that arrived, unless the caller gives one)
// decoding stops with DecodeBudgetException, an InvalidDataException; the
// framing ends the connection on it, as for any frame it cannot take.
#pragma once

#include <cstddef>

#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "net/byte_array.h"
#include "net/t_array.h"
#include "net/t_object.h"

namespace nimbra::client {

// A document that builds more than its decode budget.
class DecodeBudgetException : public common::InvalidDataException {
 public:
  explicit DecodeBudgetException(const std::string& message)
      : common::InvalidDataException(message) {}
  const char* TypeName() const noexcept override { return "InvalidDataException"; }
};

class TDataSerializer {
 public:
  // Far deeper than any real message; the outermost container is level 1.
  static constexpr int kMaxDepth = 512;
  // What one decoded value is counted as: about what a value, its slot and
  // its share of a container take in memory.
  static constexpr size_t kValueCost = 64;
  // Every document may build this much whatever its size, so small frames
  // of a few kilobytes that inflate well (a long text, a big byte array
  // of one repeated byte) are read as before.
  static constexpr size_t kDecodeAllowance = size_t{16} << 20;
  // The budget of a document that arrived as `received` bytes, counted as
  // they came (a compressed frame by its compressed size). A reader of
  // peers not yet trusted may give a smaller allowance.
  static constexpr size_t decodeBudget(size_t received, size_t allowance = kDecodeAllowance) {
    return 4 * received + allowance;
  }

  static const TDataSerializer& me();

  ByteArray object2Binary(const ITObject& obj) const;
  ByteArray array2Binary(const ITArray& arr) const;
  // Without a budget: decodeBudget of the buffer's length.
  std::shared_ptr<ITObject> binary2Object(ByteArray& buffer) const;
  std::shared_ptr<ITObject> binary2Object(ByteArray& buffer, size_t budget) const;
  std::shared_ptr<ITArray> binary2Array(ByteArray& buffer) const;
  std::shared_ptr<ITArray> binary2Array(ByteArray& buffer, size_t budget) const;

  std::string object2json(const ITObject& obj) const;
  std::string array2json(const ITArray& arr) const;
  // The budget is decodeBudget of the text's length.
  std::shared_ptr<ITObject> json2object(std::string_view text) const;
  std::shared_ptr<ITArray> json2array(std::string_view text) const;

 private:
  TDataSerializer() = default;
};

}  // namespace nimbra::client
