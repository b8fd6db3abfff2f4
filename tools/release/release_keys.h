// The release key file shared by the packager and the client build:
//   {"modulus": base64 of the 384-byte big-endian RSA-3072 modulus,
//    "exponent": "AQAB", "key_id": 8 lower-case hex characters,
//    "encryption_key": base64 of 32 bytes, "authentication_key": base64 of 32 bytes}
// The signing private key is a separate PEM file and never part of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace roomshell::release {

struct ReleaseKeys {
  common::Bytes modulus;
  common::Bytes exponent;
  std::string key_id;
  common::Bytes encryption_key;
  common::Bytes authentication_key;

  // Throws InvalidDataException naming the field that is missing or wrong.
  static ReleaseKeys FromJson(std::string_view text);
  static ReleaseKeys Load(const std::filesystem::path& file);
  std::string ToJson() const;
};

// A fresh key set: RSA-3072 with exponent 65537, a random key id and two
// random content keys. `signing_key_pem` receives the private key (PKCS#8).
ReleaseKeys GenerateReleaseKeys(std::string& signing_key_pem);

// Writes the folder DIR holding release-keys.json and signing-key.pem, all
// three owner-only. DIR must not exist or be an empty folder (IOException
// otherwise). The files are written and fsynced in a temporary folder
// beside DIR, which is then renamed to DIR and the parent fsynced, so a
// failed or interrupted run leaves no key set and no part of one: the next
// run starts afresh. (A run killed outright may leave the temporary folder,
// ".DIR.keygen-*", never DIR itself.)
void WriteKeySet(const std::filesystem::path& dir, const ReleaseKeys& keys,
                 std::string_view signing_key_pem);

}  // namespace roomshell::release
