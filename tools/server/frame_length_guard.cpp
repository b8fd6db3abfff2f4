#include "tools/server/frame_length_guard.h"

#include <algorithm>

namespace room_server {

size_t FrameLengthGuard::admit(std::span<const uint8_t> chunk) {
  if (_refused) return 0;
  size_t at = 0;
  while (at < chunk.size()) {
    if (_payloadLeft > 0) {
      const size_t skip = static_cast<size_t>(std::min<int64_t>(_payloadLeft, static_cast<int64_t>(chunk.size() - at)));
      _payloadLeft -= static_cast<int64_t>(skip);
      at += skip;
      continue;
    }
    // A header split over chunks passes on as it comes: the framer keeps
    // its first bytes and waits, reserving nothing yet.
    const size_t take = std::min(kHeaderBytes - _headerBytes, chunk.size() - at);
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(at), take, _header + _headerBytes);
    _headerBytes += take;
    at += take;
    if (_headerBytes < kHeaderBytes) break;
    _headerBytes = 0;
    const int32_t length = static_cast<int32_t>((uint32_t{_header[1]} << 24) | (uint32_t{_header[2]} << 16) |
                                                (uint32_t{_header[3]} << 8) | uint32_t{_header[4]});
    if (length < 0 || length > _max) {
      _refused = true;
      _refusedLength = length;
      return at - take;  // not even this header reaches the framer
    }
    _payloadLeft = length;
  }
  return at;
}

}  // namespace room_server
