// Any text either decodes as a JSON typed document or fails with the
// serializer's own error. A decoded document renders as JSON that decodes
// to a document rendering the same JSON value, and encodes to a binary
// document that decodes again. What a decoded document holds stays in
// proportion to the decode budget of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "fuzz/heap_bytes.h"
#include "net/byte_array.h"
#include "net/t_data_serializer.h"

namespace {

using nimbra::client::ByteArray;
using nimbra::client::TDataSerializer;

const TDataSerializer& S() { return TDataSerializer::me(); }

// The binary decoders given a budget: the binary form of a document gets the
// budget of the text it came from, which may be longer (white space).
template <typename Document>
using Decoder = std::shared_ptr<Document> (TDataSerializer::*)(ByteArray&, size_t) const;

template <typename Decode, typename Render, typename Encode, typename BinaryDecode>
void RoundTrip(std::string_view text, Decode decode, Render render, Encode encode,
               BinaryDecode binary_decode) {
  decltype((S().*decode)(text)) document;
  const size_t heap = roomshell::fuzz::HeapBytes();
  try {
    document = (S().*decode)(text);
  } catch (const common::Exception&) {
    return;
  }
  if (!roomshell::fuzz::HeapWithin(heap, TDataSerializer::decodeBudget(text.size()))) std::abort();
  const std::string first = (S().*render)(*document);
  const std::string second = (S().*render)(*(S().*decode)(first));
  if (!(common::Json::Parse(first) == common::Json::Parse(second))) std::abort();
  try {
    ByteArray binary = (S().*encode)(*document);
    (S().*binary_decode)(binary, TDataSerializer::decodeBudget(text.size()));
  } catch (const common::OverflowException&) {
    // More than 32767 members or a text over 65535 bytes has no binary form.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, &TDataSerializer::json2object, &TDataSerializer::object2json,
            &TDataSerializer::object2Binary,
            Decoder<nimbra::client::ITObject>{&TDataSerializer::binary2Object});
  RoundTrip(text, &TDataSerializer::json2array, &TDataSerializer::array2json,
            &TDataSerializer::array2Binary,
            Decoder<nimbra::client::ITArray>{&TDataSerializer::binary2Array});
  return 0;
}
