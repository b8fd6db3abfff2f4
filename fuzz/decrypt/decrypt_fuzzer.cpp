// Any bytes offered as an encrypted package either decrypt to a plaintext
// of the length the layout allows or fail with the decryptor's own error.
// Forged tags never pass, so for half of the inputs (first byte odd) the
// fuzzer puts the right magic, key id and tag on the rest itself, which
// takes the input on to the decryption and the padding check. Whatever
// decrypts must carry the right tag.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "fuzz/fuzz_support.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

namespace {

// The tag of everything before the last 32 bytes.
void Tag(const release::ReleaseKeys& keys, const common::Bytes& envelope, uint8_t* out) {
  unsigned int tag_length = 0;
  HMAC(EVP_sha256(), keys.authentication_key.data(),
       static_cast<int>(keys.authentication_key.size()), envelope.data(), envelope.size() - 32, out,
       &tag_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const release::ReleaseKeys& keys = fuzz::ClientContentKeys();
  common::Bytes envelope = fuzz::ToBytes(data + 1, size - 1);
  if ((data[0] & 1) != 0 && envelope.size() >= 64) {
    std::copy(SecureReleaseCrypto::Magic.begin(), SecureReleaseCrypto::Magic.end(),
              envelope.begin());
    std::memcpy(envelope.data() + 8, keys.key_id.data(), 8);
    Tag(keys, envelope, envelope.data() + envelope.size() - 32);
  }
  // A real package is authentic too, whoever tagged it.
  bool authentic = false;
  if (envelope.size() >= 64) {
    uint8_t tag[32];
    Tag(keys, envelope, tag);
    authentic = std::memcmp(tag, envelope.data() + envelope.size() - 32, 32) == 0;
  }
  try {
    common::Bytes plain = SecureReleaseCrypto::Decrypt(envelope, keys.key_id, keys.encryption_key,
                                                       keys.authentication_key);
    const size_t ciphertext = envelope.size() - 64;
    if (!authentic || plain.size() >= ciphertext || plain.size() + 16 < ciphertext) std::abort();
  } catch (const common::Exception&) {
  }
  return 0;
}

}  // namespace roomshell
