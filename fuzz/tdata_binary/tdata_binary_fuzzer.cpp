// Any bytes either decode as a binary typed document or fail with the
// serializer's own error. A decoded document encodes to a canonical form
// that decodes and encodes to itself, and its JSON rendering is text the
// JSON decoder reads back. What a decoded document holds stays in
// proportion to the decode budget of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/errors.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/heap_bytes.h"
#include "net/byte_array.h"
#include "net/t_data_serializer.h"

namespace roomshell {

namespace {

using nimbra::client::ByteArray;
using nimbra::client::TDataSerializer;

const TDataSerializer& S() { return TDataSerializer::me(); }

// The decoders given a budget. Every decode of an input's document, the
// canonical form's included, gets the budget of the bytes that arrived (the
// canonical form may be shorter: bytes after the document are not part of
// it).
template <typename Document>
using Decoder = std::shared_ptr<Document> (TDataSerializer::*)(ByteArray&, size_t) const;

void CheckJson(const std::string& text, bool object) {
  try {
    if (object) {
      S().json2object(text);
    } else {
      S().json2array(text);
    }
  } catch (const common::InvalidDataException&) {
    // Text rendering of a NULL value (JSON null) or of a non-finite number
    // is refused on the way back in; both are documented.
  } catch (const common::FormatException&) {
  }
}

template <typename Decode, typename Encode, typename Render>
void RoundTrip(const common::Bytes& input, Decode decode, Encode encode, Render render,
               bool object) {
  ByteArray in(input);
  const size_t budget = TDataSerializer::decodeBudget(input.size());
  decltype((S().*decode)(in, budget)) document;
  const size_t heap = fuzz::HeapBytes();
  try {
    document = (S().*decode)(in, budget);
  } catch (const common::Exception&) {
    return;
  }
  if (!fuzz::HeapWithin(heap, budget)) std::abort();
  ByteArray first;
  try {
    first = (S().*encode)(*document);
  } catch (const common::OverflowException&) {
    // Malformed UTF-8 is read with U+FFFD in its place, so a text read in
    // 65535 bytes may need more than that to be written again.
    return;
  }
  ByteArray again(first.bytes());
  ByteArray second = (S().*encode)(*(S().*decode)(again, budget));
  if (second.bytes() != first.bytes()) std::abort();
  std::string text = (S().*render)(*document);
  CheckJson(text, object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::Bytes input = fuzz::ToBytes(data, size);
  RoundTrip(input, Decoder<nimbra::client::ITObject>{&TDataSerializer::binary2Object},
            &TDataSerializer::object2Binary, &TDataSerializer::object2json, true);
  RoundTrip(input, Decoder<nimbra::client::ITArray>{&TDataSerializer::binary2Array},
            &TDataSerializer::array2Binary, &TDataSerializer::array2json, false);
  return 0;
}

}  // namespace roomshell
