// A byte stream fed to the framer gives the same packets, in the same order,
// and the same verdict on the stream (read to its end, or refused for a
// length that cannot be resynchronised) however it is cut into chunks.
// The first byte seeds the chunk sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"
#include "net/io_handler.h"
#include "net/logger.h"
#include "net/packet.h"
#include "net/t_data_serializer.h"

namespace {

using nimbra::client::IOHandler;
using nimbra::client::Packet;

// Each packet as its action byte and parameter document.
class Recorder : public nimbra::client::IPacketHandler {
 public:
  void handlePacket(Packet& packet) override {
    std::string record(1, static_cast<char>(packet.actionID));
    if (packet.parameters) {
      const common::Bytes body =
          nimbra::client::TDataSerializer::me().object2Binary(*packet.parameters).bytes();
      record.append(body.begin(), body.end());
    }
    packets.push_back(std::move(record));
  }
  std::vector<std::string> packets;
};

struct Outcome {
  std::vector<std::string> packets;
  bool refused = false;
};

Outcome Read(std::span<const uint8_t> stream, uint32_t seed) {
  Recorder recorder;
  IOHandler reader(nullptr, &recorder);
  Outcome outcome;
  size_t at = 0;
  try {
    while (at < stream.size()) {
      size_t n = stream.size() - at;
      if (seed != 0) {
        seed = seed * 1103515245u + 12345u;
        n = std::min<size_t>(n, 1 + (seed >> 16) % 9);
      }
      reader.onDataRead(stream.subspan(at, n));
      at += n;
    }
  } catch (const common::InvalidDataException&) {
    outcome.refused = true;
  }
  outcome.packets = std::move(recorder.packets);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nimbra::client::Logger::setLoggerPrint([](nimbra::client::LoggerLevel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::span<const uint8_t> stream(data + 1, size - 1);
  Outcome whole = Read(stream, 0);
  Outcome cut = Read(stream, data[0] | 1u);
  if (whole.refused != cut.refused || whole.packets != cut.packets) std::abort();
  // Each packet needs at least a flag, a length and a document's 3 bytes.
  if (whole.packets.size() * 8 > stream.size()) std::abort();
  return 0;
}
