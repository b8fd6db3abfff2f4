// HMAC-SHA-256 (RFC 2104) over bytes that arrive in pieces, keyed once at
// construction. The key is copied into the MAC's own state; the caller may
// wipe its array right after. Update any number of times, then Final once.
// One object per thread; distinct objects may run on any threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/encoding.h"
#include "secure/openssl_ptr.h"

namespace roomshell {

class HmacSha256Stream {
 public:
  static constexpr size_t TagSize = 32;
  using Tag = std::array<uint8_t, TagSize>;

  // Throws CryptographicException when the MAC is not available.
  explicit HmacSha256Stream(std::span<const uint8_t> key);
  // For a key the caller is done with: its bytes are wiped once the MAC
  // holds them, whether or not that succeeds.
  static HmacSha256Stream Consuming(common::Bytes key);

  void Update(std::span<const uint8_t> bytes);
  // The tag; the stream is spent afterwards.
  Tag Final();

  // The tag of one whole buffer.
  static Tag Of(std::span<const uint8_t> key, std::span<const uint8_t> bytes);

 private:
  secure::MacPtr mac_;
  secure::MacCtxPtr ctx_;
};

}  // namespace roomshell
