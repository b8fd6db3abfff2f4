// FrameLengthGuard: reads the frame headers of an incoming byte stream (a
// flag byte and a big-endian 32-bit payload length, as IOHandler frames
// them) ahead of the framer, so a frame announcing more payload than the
// bound is refused before any of it is buffered. The server ends such a
// connection; nothing after the refused header is ever passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace room_server {

class FrameLengthGuard {
 public:
  explicit FrameLengthGuard(int64_t maxPayloadBytes) : _max(maxPayloadBytes) {}

  // How many bytes of `chunk`, the stream's next bytes, may go on to the
  // framer: all of them, or fewer when a header in it (or completed by it)
  // announces a payload over the bound or below zero; refusedLength() then
  // names that length, and the guard refuses everything after.
  size_t admit(std::span<const uint8_t> chunk);
  bool refused() const { return _refused; }
  int64_t refusedLength() const { return _refusedLength; }
  int64_t maxPayloadBytes() const { return _max; }

 private:
  static constexpr size_t kHeaderBytes = 5;

  const int64_t _max;
  int64_t _payloadLeft = 0;  // of the frame being passed on
  uint8_t _header[kHeaderBytes] = {};
  size_t _headerBytes = 0;
  bool _refused = false;
  int64_t _refusedLength = 0;
};

}  // namespace room_server
