/*
 * Feeds an OpenSSL digest context that the constructor starts and Final closes, with each failed
 * step turned into one exception.
 */
#include "secure/sha256_stream.h"

#include <openssl/err.h>

#include "common/encoding.h"
#include "common/errors.h"

namespace roomshell {

namespace {

[[noreturn]] void Unavailable() {
  // OpenSSL keeps errors in a per-thread queue; entries left there could be mistaken for the
  // failure of a later, unrelated call.
  ERR_clear_error();
  throw common::CryptographicException("SHA-256 unavailable");
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) Unavailable();
}

void Sha256Stream::Update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) Unavailable();
}

Sha256Stream::Digest Sha256Stream::Final() {
  Digest digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != DigestSize)
    Unavailable();
  return digest;
}

std::string Sha256Stream::FinalHex() { return common::HexLower(Final()); }

}  // namespace roomshell
