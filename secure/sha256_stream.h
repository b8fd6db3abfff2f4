// SHA-256 over bytes that arrive in pieces (a file read in chunks, a package
// followed as it is read). Update any number of times, then Final once; the
// result is the digest of everything given, in order. One object per
// thread; distinct objects may run on any threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "secure/openssl_ptr.h"

namespace roomshell {

class Sha256Stream {
 public:
  static constexpr size_t DigestSize = 32;
  using Digest = std::array<uint8_t, DigestSize>;

  // Throws CryptographicException when the digest is not available.
  Sha256Stream();

  void Update(std::span<const uint8_t> bytes);
  // The digest; the stream is spent afterwards.
  Digest Final();
  // Final as 64 lower-case hex characters.
  std::string FinalHex();

 private:
  secure::MdCtxPtr ctx_;
};

}  // namespace roomshell
