// PackageReader: reads an encrypted package file whole, in one pass over
// its bytes. While the bytes arrive, its SHA-256 and the HMAC that
// authenticates it are computed on helper threads, and the caller's decode
// runs on a thread of its own from the moment the header is in (so making
// the plaintext's array overlaps the read and only the decryption itself
// waits for the last byte). The decode is handed the bytes and both digests
// as futures. Pure work and file reads only: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>

#include "common/encoding.h"
#include "resources/package_buffer.h"

namespace roomshell {

class PackageReader {
 public:
  using Tag = std::array<uint8_t, 32>;
  using Decode = std::function<PackageBuffer(
      std::span<const uint8_t> bytes, std::future<std::string> digest, std::future<Tag> tag)>;

  // A package read whole from a file, and what decoding it gave.
  struct Result {
    PackageBuffer encrypted;
    std::optional<PackageBuffer> plaintext;
    std::exception_ptr error;  // why decoding failed
  };

  // Reads the whole of `path` when its length is `expected` and decodes it.
  // A length that differs (before or during the read, or a file that grows)
  // returns none; a missing or unreadable file throws (FileNotFoundException,
  // IOException). Decoding errors come back in Result::error.
  static std::optional<Result> Read(const std::string& path, int64_t expected,
                                    const Decode& decode);

  PackageReader() = delete;
};

}  // namespace roomshell
