/*
 * Rebuilds a content key by decoding its two base64 pieces and folding the second into the first
 * in place, byte by byte.
 */
#include "secure/secure_release_key_material.h"

#include <cstddef>

namespace roomshell {

common::Bytes SecureReleaseKeyMaterial::Key(int32_t kind) {
  common::Bytes key = common::Base64Decode(kind == 0 ? EncryptionKeyA : AuthenticationKeyA);
  common::Bytes mask = common::Base64Decode(kind == 0 ? EncryptionKeyB : AuthenticationKeyB);
  for (size_t i = 0; i < key.size() && i < mask.size(); ++i) key[i] ^= mask[i];
  return key;
}

}  // namespace roomshell
