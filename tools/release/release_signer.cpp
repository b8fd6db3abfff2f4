/*
 * Turns a PEM private key into signatures and into the envelope text that carries a payload with
 * its signature. FromPem is the only public way to make a signer from a key, so the other methods
 * can count on holding an RSA key. Envelope builds on Sign, and copies of a signer share one key
 * through the shared_ptr.
 */
#include "tools/release/release_signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/errors.h"
#include "common/json.h"
#include "secure/openssl_ptr.h"

namespace roomshell::release {

ReleaseSigner::ReleaseSigner(EVP_PKEY* key) : key_(key, secure::OpenSslFree<EVP_PKEY_free>()) {}

ReleaseSigner ReleaseSigner::FromPem(std::string_view pem) {
  secure::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  secure::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    throw common::CryptographicException("The signing key is not an RSA private key in PEM form");
  }
  // release() hands the key over to the signer, so the local pointer no longer frees it.
  return ReleaseSigner(key.release());
}

common::Bytes ReleaseSigner::Sign(std::span<const uint8_t> payload) const {
  secure::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t length = 0;
  common::Bytes signature;
  bool ok = md &&
            EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(),
                                  nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &length, payload.data(), payload.size()) == 1;
  // The call above, given a null buffer, only reported the largest possible size. The second call
  // signs and sets length to the bytes really written, hence the resize after it.
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(md.get(), signature.data(), &length, payload.data(), payload.size()) == 1;
    signature.resize(length);
  }
  if (!ok) {
    ERR_clear_error();
    throw common::CryptographicException("Signing failed");
  }
  return signature;
}

std::string ReleaseSigner::Envelope(std::span<const uint8_t> payload) const {
  // Base64 text contains no quotes or backslashes, so it needs no JSON escaping.
  return "{\"payload\":\"" + common::Base64Encode(payload) + "\",\"signature\":\"" +
         common::Base64Encode(Sign(payload)) + "\"}\n";
}

common::Bytes ReleaseSigner::Modulus() const {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    ERR_clear_error();
    throw common::CryptographicException("The signing key has no modulus");
  }
  // Uses the shortest form without leading zeros; a 3072-bit modulus fills 384 bytes.
  common::Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

}  // namespace roomshell::release
