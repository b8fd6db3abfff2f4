// The stateless toolbox every release rests on: digests, constant-time
// comparison, release-signature verification, authenticated decryption of
// module packages, the path rules every name in a release must pass, and the
// reader of a pack's table.
//
// Every operation is a pure function of its arguments and may run on any
// thread. Failures throw: common::InvalidDataException for malformed, out of
// range or unsafe input, common::CryptographicException for input that is
// well formed but fails an identity or authentication check, each with a
// fixed message. Returned arrays are new and owned by the caller.
//
// Encrypted package layout (L bytes, 80 <= L <= MaxPackageSize, L % 16 == 0):
//   0..7    Magic
//   8..15   content-key identifier, ASCII
//   16..31  AES-CBC initialisation vector
//   32..L-33  AES-256-CBC ciphertext (PKCS#7) of a pack
//   L-32..  HMAC-SHA-256 over bytes 0..L-33 with the authentication key
//
// Pack layout (little-endian): u16 version (5), u16 count, then per entry
// u16 name length (>= 1), the UTF-8 name, i32 offset, i32 length; the entry
// data follows the table, in table order and without overlap. Offsets count
// from the pack's own first byte, so a pack nested inside another is indexed
// in place by passing the outer entry's range.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"

namespace roomshell {

class SecureReleaseCrypto {
 public:
  static constexpr int32_t MaxPackageSize = 201326592;  // 192 MiB, inclusive
  static constexpr int32_t MinPackageSize = 80;         // header, one block, tag
  static constexpr std::array<uint8_t, 8> Magic = {'K', 'X', 'E', 'N', 'C', '0', '1', 0};
  static constexpr size_t MaxManifestLength = 4194304;  // signed payload, bytes
  static constexpr size_t MaxPathLength = 1024;         // UTF-16 code units
  static constexpr uint16_t PackVersion = 5;

  // One file of a pack. Offset is absolute in the array that was indexed.
  struct Entry {
    std::string Name;
    int32_t Offset = 0;
    int32_t Length = 0;
  };

  // SHA-256 as 64 lower-case hex characters.
  static std::string Hash(std::span<const uint8_t> data);

  // Constant-time equality: every byte pair is looked at whatever the first
  // difference. Arrays of different lengths are unequal; a null pointer
  // stands for an absent array and is never equal to anything.
  static bool Equal(std::span<const uint8_t> left, std::span<const uint8_t> right);
  static bool Equal(const common::Bytes* left, const common::Bytes* right);

  // RSASSA-PKCS1-v1_5 with SHA-256 over the exact payload bytes, with the
  // public key given by its unsigned big-endian modulus and exponent.
  // Throws "Invalid manifest length" (data) for an empty payload or one over
  // MaxManifestLength, before the signature is looked at, and "Release
  // signature rejected" (cryptographic) when it does not verify.
  static void Verify(std::span<const uint8_t> payload, std::span<const uint8_t> signature,
                     std::span<const uint8_t> modulus, std::span<const uint8_t> exponent);
  // For the words of a rejected signature: true when `signature` is one made
  // with the private half of this key over some SHA-256 digest (its RSA
  // block has the PKCS#1 v1.5 form), so that a payload it does not verify
  // was changed after signing; false when it was made with another key or is
  // no signature at all. Never throws for hostile input.
  static bool MadeWithKey(std::span<const uint8_t> signature, std::span<const uint8_t> modulus,
                          std::span<const uint8_t> exponent);

  // The plaintext of an encrypted package. Checks, in order: length, magic,
  // key identifier, then the tag over the whole header and ciphertext;
  // nothing is decrypted before the tag has been accepted. A padding failure
  // after that throws CryptographicException "Invalid cipher padding".
  // For packages of several MiB the work is shared with up to four
  // short-lived helper threads (output allocation while the tag is computed,
  // then slices of the CBC decryption); the call still returns only when all
  // of it is done.
  static common::Bytes Decrypt(std::span<const uint8_t> envelope, std::string_view keyId,
                               std::span<const uint8_t> encryptionKey,
                               std::span<const uint8_t> authenticationKey);
  // Decrypt for a caller that computes the tag itself while the package
  // arrives: the same checks in the same order, with the tag computed by
  // `computedTag` (HMAC-SHA-256 under the authentication key over bytes
  // 0..L-33, never a copy of the package's own tag). It is called on this
  // thread once length, magic and key identifier have passed, while the
  // output array is being made.
  static common::Bytes DecryptWithTag(std::span<const uint8_t> envelope, std::string_view keyId,
                                      std::span<const uint8_t> encryptionKey,
                                      const std::function<std::array<uint8_t, 32>()>& computedTag);
  // Where a decryption writes: called with the room it needs (the package's
  // length less 64), on a helper thread for a package of several MiB, and
  // returns at least that much room, which need not be initialised.
  using Output = std::function<std::span<uint8_t>(size_t capacity)>;
  // DecryptWithTag into room the caller makes (`output`), so that a large
  // plaintext can live in memory of its own kind; returns the plaintext's
  // length, from the start of that room.
  static size_t DecryptWithTagInto(std::span<const uint8_t> envelope, std::string_view keyId,
                                   std::span<const uint8_t> encryptionKey,
                                   const std::function<std::array<uint8_t, 32>()>& computedTag,
                                   const Output& output);

  // Returns `path` unchanged when it is a safe relative path: non-empty, at
  // most MaxPathLength UTF-16 code units, no leading "/", no backslash, colon
  // or NUL, and no empty, "." or ".." segment.
  static std::string SafePath(std::string_view path);
  // SafePath without the copy, for callers that only need the check.
  static void CheckSafePath(std::string_view path);

  // The normal form of a Lua file name: empty and "." segments dropped, any
  // ".." segment rejected, the result passed through SafePath.
  static std::string LuaPath(std::string_view path);

  // The entries of the pack occupying `length` bytes of `bytes` from `start`
  // (a negative length: to the end), in table order. Reads only the table;
  // the entries point into `bytes`, which the caller keeps.
  static std::vector<Entry> Index(std::span<const uint8_t> bytes, int32_t start, int32_t length);

  SecureReleaseCrypto() = delete;
};

}  // namespace roomshell
