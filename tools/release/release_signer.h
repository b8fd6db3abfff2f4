// Signs release manifests with the PEM signing key: RSASSA-PKCS1-v1_5 with
// SHA-256 over the exact payload bytes, wrapped in the envelope text the
// client accepts: {"payload":"<base64>","signature":"<base64>"}.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace roomshell::release {

class ReleaseSigner {
 public:
  // Throws CryptographicException when the text holds no RSA private key.
  static ReleaseSigner FromPem(std::string_view pem);

  common::Bytes Sign(std::span<const uint8_t> payload) const;
  std::string Envelope(std::span<const uint8_t> payload) const;
  // The big-endian public modulus, to check a signer against a key file.
  common::Bytes Modulus() const;

 private:
  // Takes ownership of `key`.
  explicit ReleaseSigner(EVP_PKEY* key);
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace roomshell::release
