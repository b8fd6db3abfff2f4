/*
 * Computes an HMAC-SHA-256 tag through OpenSSL's EVP_MAC calls. The constructor keys the context,
 * Update feeds it, Final reads out the tag, and Of runs all three for one buffer.
 */
#include "secure/hmac_sha256_stream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "common/errors.h"

namespace roomshell {

namespace {

// Empties this thread's OpenSSL error queue first, so that a later caller does not find this
// failure there.
[[noreturn]] void Unavailable() {
  ERR_clear_error();
  throw common::CryptographicException("HMAC-SHA-256 unavailable");
}

}  // namespace

// ctx_ is built from mac_, so mac_ must stay declared first in the class; a failed fetch leaves
// ctx_ null, which the body tests.
HmacSha256Stream::HmacSha256Stream(std::span<const uint8_t> key)
    : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)),
      ctx_(mac_ ? EVP_MAC_CTX_new(mac_.get()) : nullptr) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // OpenSSL reads an empty key through its pointer; give it a valid one.
  static const uint8_t kNoKey = 0;
  const uint8_t* data = key.empty() ? &kNoKey : key.data();
  if (!ctx_ || EVP_MAC_init(ctx_.get(), data, key.size(), params) != 1) Unavailable();
}

HmacSha256Stream HmacSha256Stream::Consuming(common::Bytes key) {
  // The destructor runs after the returned stream is built, and also when its constructor throws.
  struct Wipe {
    common::Bytes& key;
    ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{key};
  return HmacSha256Stream(key);
}

void HmacSha256Stream::Update(std::span<const uint8_t> bytes) {
  if (EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) != 1) Unavailable();
}

HmacSha256Stream::Tag HmacSha256Stream::Final() {
  Tag tag{};
  size_t length = 0;
  if (EVP_MAC_final(ctx_.get(), tag.data(), &length, tag.size()) != 1 || length != TagSize)
    Unavailable();
  return tag;
}

HmacSha256Stream::Tag HmacSha256Stream::Of(std::span<const uint8_t> key,
                                           std::span<const uint8_t> bytes) {
  HmacSha256Stream stream(key);
  stream.Update(bytes);
  return stream.Final();
}

}  // namespace roomshell
