/*
 * Checks release signatures and turns encrypted packages into plaintext with OpenSSL. Decrypt and
 * DecryptWithTag both end in DecryptWithTagInto, which checks length, format and key id, then the
 * HMAC tag, and only after that decrypts and strips the padding; the entry points differ in who
 * computes the tag and who provides the output. Verify and MadeWithKey share PublicKey, but the
 * first ties a signature to a payload and the second only to a key pair.
 */
#include "secure/secure_release_crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/openssl_ptr.h"
#include "secure/sha256_stream.h"

namespace roomshell {

namespace {

using secure::BignumPtr;
using secure::CipherCtxPtr;
using secure::MdCtxPtr;
using secure::ParamBuildPtr;
using secure::ParamPtr;
using secure::PkeyCtxPtr;
using secure::PkeyPtr;

// OpenSSL keeps failure details in a per-thread queue; a rejected input must
// not leave entries there for the next, unrelated caller on this thread.
template <typename Error>
[[noreturn]] void Fail(const Error& e) {
  ERR_clear_error();
  throw e;
}

// Builds an RSA public key from big-endian modulus and exponent bytes. Each failure gives the same
// exception, whichever step it came from.
PkeyPtr PublicKey(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent) {
  common::CryptographicException bad("Invalid release public key");
  if (modulus.empty() || exponent.empty()) Fail(bad);
  BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  // The builder only refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must
  // live until then.
  if (!n || !e || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    Fail(bad);
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    Fail(bad);
  }
  return PkeyPtr(key);
}

// Plaintext room of at least 4 MiB is made on a helper thread; smaller room is made on the calling
// thread once the tag is accepted.
constexpr size_t kOverlapAllocationFrom = size_t{4} << 20;
// CBC decryption of each block needs only the ciphertext block before it, so
// a large ciphertext is split into slices decrypted side by side.
constexpr size_t kSliceBytes = size_t{8} << 20;
constexpr unsigned kMaxDecryptThreads = 4;

// AES-256-CBC without padding removal over `length` bytes (whole blocks).
void DecryptSlice(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
                  uint8_t* out) {
  // With padding off, the update writes every whole block and needs no final call. With it on,
  // OpenSSL would hold back the last block, and the length check would fail.
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
      static_cast<size_t>(written) != length) {
    Fail(common::CryptographicException("AES-256-CBC decryption failed"));
  }
}

// Splits the ciphertext into block ranges that meet without gaps, since each range ends where the
// next begins. `out` needs room for `length` bytes, and the slices write to separate parts of it,
// so they need no lock.
void DecryptCbc(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t length,
                uint8_t* out) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  // 20 MiB rounds up to 3 slices, if the machine reports at least 3 hardware threads. The count
  // may be reported as 0, hence the floor of 1 above.
  const size_t slices = std::min<size_t>(
      {(length + kSliceBytes - 1) / kSliceBytes, size_t{hardware}, size_t{kMaxDecryptThreads}});
  if (slices <= 1) return DecryptSlice(key, iv, in, length, out);
  const size_t blocks = length / 16;
  auto slice = [&](size_t i) {
    // For 20 MiB in 3 slices there are 1310720 blocks; slice 1 starts at block 436906 and takes
    // ciphertext block 436905 as its IV.
    const size_t first = blocks * i / slices;
    const size_t last = blocks * (i + 1) / slices;
    DecryptSlice(key, first == 0 ? iv : in + (first - 1) * 16, in + first * 16, (last - first) * 16,
                 out + first * 16);
  };
  std::vector<std::future<void>> helpers;
  try {
    for (size_t i = 1; i < slices; ++i) helpers.push_back(std::async(std::launch::async, slice, i));
  } catch (const std::system_error&) {
    // Fewer threads than hoped: the ones not started are done here.
  }
  // Slice 0 is kept for this thread, so helper k runs slice k + 1. With 1 helper started out of 4
  // slices, this loop does slices 2 and 3.
  for (size_t i = helpers.size() + 1; i < slices; ++i) slice(i);
  slice(0);
  // get() rethrows a helper's failure here. If an earlier slice throws instead, the futures'
  // destructors still wait, so no helper outlives the buffers.
  for (auto& h : helpers) h.get();
}

}  // namespace

std::string SecureReleaseCrypto::Hash(std::span<const uint8_t> data) {
  Sha256Stream sha;
  sha.Update(data);
  return sha.FinalHex();
}

// Gathers the differing bits of all bytes, so the time taken does not show where the first
// difference is. Only a difference in length returns early.
bool SecureReleaseCrypto::Equal(std::span<const uint8_t> left, std::span<const uint8_t> right) {
  if (left.size() != right.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < left.size(); ++i) acc = acc | static_cast<uint8_t>(left[i] ^ right[i]);
  return acc == 0;
}

// A missing value equals nothing, not even another missing value.
bool SecureReleaseCrypto::Equal(const common::Bytes* left, const common::Bytes* right) {
  if (left == nullptr || right == nullptr) return false;
  return Equal(std::span<const uint8_t>(*left), std::span<const uint8_t>(*right));
}

void SecureReleaseCrypto::Verify(std::span<const uint8_t> payload,
                                 std::span<const uint8_t> signature,
                                 std::span<const uint8_t> modulus,
                                 std::span<const uint8_t> exponent) {
  if (payload.empty() || payload.size() > MaxManifestLength) {
    throw common::InvalidDataException("Invalid manifest length");
  }
  PkeyPtr key = PublicKey(modulus, exponent);
  MdCtxPtr md(EVP_MD_CTX_new());
  // Owned by `md` once the init call sets it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md ||
      EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) <=
          0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    Fail(common::CryptographicException("Invalid release public key"));
  }
  // Only 1 means accepted: 0 is a mismatch and a negative value an error, so testing for nonzero
  // would let errors pass.
  if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), payload.data(),
                       payload.size()) != 1) {
    Fail(common::CryptographicException("Release signature rejected"));
  }
}

// Tells whether the private half of this key made the signature, without needing the payload. The
// recovered digest is compared with nothing, so true does not say what was signed.
bool SecureReleaseCrypto::MadeWithKey(std::span<const uint8_t> signature,
                                      std::span<const uint8_t> modulus,
                                      std::span<const uint8_t> exponent) {
  // The DER prefix of a SHA-256 DigestInfo (RFC 8017, 9.2).
  static constexpr std::array<uint8_t, 19> kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                          0x01, 0x05, 0x00, 0x04, 0x20};
  // An RSA signature is as long as its modulus, so another length rules this key out before any
  // OpenSSL call.
  if (signature.empty() || signature.size() != modulus.size()) return false;
  PkeyPtr key;
  try {
    key = PublicKey(modulus, exponent);
  } catch (const common::CryptographicException&) {
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // What is left after the padding is removed must be 51 bytes: the 19-byte prefix and a 32-byte
  // digest.
  std::vector<uint8_t> recovered(modulus.size());
  size_t length = recovered.size();
  // The padding check of verify-recover accepts exactly the block a private
  // key operation of this key pair makes; any other key's signature
  // decrypts to noise that fails it.
  const bool made = ctx && EVP_PKEY_verify_recover_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, signature.data(),
                                            signature.size()) > 0 &&
                    length == kSha256Info.size() + 32 &&
                    std::equal(kSha256Info.begin(), kSha256Info.end(), recovered.begin());
  // A failed recovery is an ordinary answer here, so its errors are cleared even though nothing is
  // thrown.
  ERR_clear_error();
  return made;
}

common::Bytes SecureReleaseCrypto::Decrypt(std::span<const uint8_t> envelope,
                                           std::string_view keyId,
                                           std::span<const uint8_t> encryptionKey,
                                           std::span<const uint8_t> authenticationKey) {
  // The callback runs only after the envelope's length has been checked, which the subtraction of
  // 32 relies on.
  return DecryptWithTag(envelope, keyId, encryptionKey, [&] {
    return HmacSha256Stream::Of(authenticationKey, envelope.first(envelope.size() - 32));
  });
}

common::Bytes SecureReleaseCrypto::DecryptWithTag(
    std::span<const uint8_t> envelope, std::string_view keyId,
    std::span<const uint8_t> encryptionKey,
    const std::function<std::array<uint8_t, 32>()>& computedTag) {
  common::Bytes plain;
  // The callback may fill `plain` on a helper thread; its result is collected before decryption,
  // so `plain` is settled when this call returns. The resize then cuts off the padding.
  const size_t length =
      DecryptWithTagInto(envelope, keyId, encryptionKey, computedTag, [&plain](size_t capacity) {
        plain = common::Bytes(capacity);
        return std::span<uint8_t>(plain);
      });
  plain.resize(length);
  return plain;
}

// The envelope holds the magic, the key id at byte 8, the IV at 16, the ciphertext from 32 and the
// tag in the last 32 bytes. `output` is called at most once, possibly on another thread, and the
// return value is the plaintext length without padding.
size_t SecureReleaseCrypto::DecryptWithTagInto(
    std::span<const uint8_t> envelope, std::string_view keyId,
    std::span<const uint8_t> encryptionKey,
    const std::function<std::array<uint8_t, 32>()>& computedTag, const Output& output) {
  const size_t length = envelope.size();
  if (length < static_cast<size_t>(MinPackageSize) ||
      length > static_cast<size_t>(MaxPackageSize) || length % 16 != 0) {
    throw common::InvalidDataException("Invalid encrypted package length");
  }
  for (size_t i = 0; i < Magic.size(); ++i) {
    if (envelope[i] != Magic[i])
      throw common::InvalidDataException("Invalid encrypted package format");
  }
  if (keyId.size() != 8 || std::memcmp(envelope.data() + 8, keyId.data(), 8) != 0) {
    throw common::CryptographicException("Unknown content key");
  }

  // Making the output room (allocation and the first touch of every page)
  // costs nearly as much as decrypting into it. For a large package it is
  // done on a helper thread while the tag is computed here; nothing is
  // decrypted before the tag has been accepted.
  const size_t plain_capacity = length - 64;
  // If the tag is refused, this future's destructor waits for the helper, so whatever `output`
  // refers to stays alive until it has finished.
  std::future<std::span<uint8_t>> room;
  if (plain_capacity >= kOverlapAllocationFrom) {
    try {
      room = std::async(std::launch::async, output, plain_capacity);
    } catch (const std::system_error&) {
      // No thread to spare: made below instead.
    }
  }

  // The tag covers everything before it, so a change to the key id or the IV is refused as well.
  const size_t tagged = length - 32;
  const std::array<uint8_t, 32> tag = computedTag();
  if (!Equal(std::span<const uint8_t>(tag), envelope.subspan(tagged, 32))) {
    throw common::CryptographicException("Package authentication rejected");
  }

  // OpenSSL gets a bare pointer and reads 32 bytes from it, so a shorter key must be stopped here.
  if (encryptionKey.size() != 32)
    throw common::ArgumentException("Encryption key must be 32 bytes");
  const std::span<uint8_t> plain = room.valid() ? room.get() : output(plain_capacity);
  if (plain.size() < plain_capacity) throw common::ArgumentException("Decryption output too small");
  DecryptCbc(encryptionKey.data(), envelope.data() + 16, envelope.data() + 32, plain_capacity,
             plain.data());
  // PKCS#7: the tag has already vouched for these bytes, so the check needs
  // no constant-time care.
  const uint8_t pad = plain[plain_capacity - 1];
  // With 48 bytes decrypted and a last byte of 5, the last five bytes must all be 5, and 43 is
  // returned.
  bool padded = pad >= 1 && pad <= 16;
  for (size_t i = 0; padded && i < pad; ++i) padded = plain[plain_capacity - 1 - i] == pad;
  if (!padded) throw common::CryptographicException("Invalid cipher padding");
  return plain_capacity - pad;
}

}  // namespace roomshell
