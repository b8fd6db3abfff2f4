// The release key material built into the client: the public half of the
// release-signing key, the identifier of the content-key pair, and the two
// content keys, each stored only as two pieces whose exclusive-or is the key.
//
// The values come from the build configuration (a key file shared with the
// release packager) and are compiled into a generated unit; the signing
// private key never enters the client. Key() rebuilds a key on every call
// and keeps no copy, so a key exists whole only in the caller's array.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/encoding.h"

namespace roomshell {

class SecureReleaseKeyMaterial {
 public:
  // Base64 of the 384-byte big-endian modulus of the RSA-3072 signing key.
  static const std::string_view Modulus;
  // Base64 of the public exponent ("AQAB", 65537).
  static const std::string_view Exponent;
  // 8 lower-case hex characters; the identifier field of every package.
  static const std::string_view KeyId;
  // Base64 of 32 bytes each; encryption key = A xor B, likewise for the
  // authentication key.
  static const std::string_view EncryptionKeyA;
  static const std::string_view EncryptionKeyB;
  static const std::string_view AuthenticationKeyA;
  static const std::string_view AuthenticationKeyB;

  // kind 0: the 32-byte AES-256 encryption key; any other kind: the 32-byte
  // HMAC-SHA-256 authentication key. A fresh array on every call.
  static common::Bytes Key(int32_t kind);
  // Key(0) and Key(1) by the names their callers use them under.
  static common::Bytes EncryptionKey() { return Key(0); }
  static common::Bytes AuthenticationKey() { return Key(1); }

  SecureReleaseKeyMaterial() = delete;
};

}  // namespace roomshell
