/*
 * Serializes module content into packs and seals them as encrypted packages. WritePack checks
 * every entry and adds up the sizes before it writes a byte, because the table holds offsets to
 * data that comes after it. The finished pack goes to DerivedIv, and its result goes to
 * EncryptPackage, which fills one preallocated buffer from front to back and closes it with a tag
 * over all that precedes it. Nothing is kept between calls.
 */
#include "tools/release/package_writer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "common/errors.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/openssl_ptr.h"
#include "secure/secure_release_crypto.h"

namespace roomshell::release {
namespace {

// Low byte first: 0x1234 becomes 34 12. Higher bits are dropped silently, so callers check the
// range beforehand.
void PutU16(common::Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Shifts an unsigned copy, low byte first: 300 becomes 2C 01 00 00.
void PutI32(common::Bytes& out, int64_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

}  // namespace

common::Bytes WritePack(const std::vector<PackEntry>& entries) {
  if (entries.size() > 65535)
    throw common::InvalidDataException("A pack holds at most 65535 files");
  // The views point into `entries`, which stays unchanged for the whole call.
  std::unordered_set<std::string_view> names;
  // The table size starts with the 4 header bytes, two for the version and two for the count.
  int64_t table = 4;
  int64_t data = 0;
  for (const PackEntry& e : entries) {
    SecureReleaseCrypto::SafePath(e.name);
    if (e.name.size() > 65535)
      throw common::InvalidDataException("Pack entry name too long: " + e.name);
    if (!names.insert(e.name).second)
      throw common::InvalidDataException("Duplicate pack entry: " + e.name);
    // Each row is the name plus 10 bytes: a 2-byte name length, a 4-byte offset and a 4-byte data
    // length. Entries "a" with 3 bytes and "bc" with 5 give a table of 4 + 11 + 12 = 27, offsets
    // 27 and 30, and a pack of 35 bytes.
    table += static_cast<int64_t>(e.name.size()) + 10;
    data += static_cast<int64_t>(e.data.size());
  }
  // Offsets and lengths are stored in 32 bits, so bounding the total bounds each of them.
  if (table + data > std::numeric_limits<int32_t>::max()) {
    throw common::InvalidDataException("Pack larger than 2 GiB");
  }
  common::Bytes out;
  out.reserve(static_cast<size_t>(table + data));
  PutU16(out, SecureReleaseCrypto::PackVersion);
  PutU16(out, entries.size());
  int64_t offset = table;
  for (const PackEntry& e : entries) {
    PutU16(out, e.name.size());
    out.insert(out.end(), e.name.begin(), e.name.end());
    PutI32(out, offset);
    PutI32(out, static_cast<int64_t>(e.data.size()));
    offset += static_cast<int64_t>(e.data.size());
  }
  // Must follow the order of the table loop, or the offsets would point at the wrong data.
  for (const PackEntry& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
  return out;
}

common::Bytes DerivedIv(std::span<const uint8_t> plain, const ReleaseKeys& keys) {
  static constexpr char kLabel[] = "roomshell package iv\n";
  HmacSha256Stream::Tag digest;
  try {
    HmacSha256Stream mac(keys.authentication_key);
    // The label keeps this MAC apart from the package tag, which uses the same key; the - 1 leaves
    // out the terminating zero.
    mac.Update({reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel - 1});
    mac.Update(plain);
    digest = mac.Final();
  } catch (const common::CryptographicException&) {
    throw common::CryptographicException("IV derivation failed");
  }
  return common::Bytes(digest.begin(), digest.begin() + 16);
}

common::Bytes EncryptPackage(std::span<const uint8_t> plain, const ReleaseKeys& keys,
                             std::span<const uint8_t> iv) {
  // CBC padding adds 1 to 16 bytes, even to a full block: 0 and 15 bytes both become 16, and 16
  // become 32.
  const size_t cipher_length = (plain.size() / 16 + 1) * 16;
  // 64 is 32 bytes in front (magic, key id at 8, IV at 16) and the 32-byte tag at the end.
  const size_t total = 64 + cipher_length;
  if (total > static_cast<size_t>(SecureReleaseCrypto::MaxPackageSize)) {
    throw common::InvalidDataException("Module package of " + std::to_string(total) +
                                       " bytes exceeds the largest the client accepts (" +
                                       std::to_string(SecureReleaseCrypto::MaxPackageSize) + ")");
  }
  if (keys.key_id.size() != 8 || keys.encryption_key.size() != 32) {
    throw common::ArgumentException("Release keys are incomplete");
  }
  common::Bytes out(total);
  uint8_t* header = out.data();
  if (header == nullptr) throw common::InvalidOperationException("Out of memory");
  std::memcpy(header, SecureReleaseCrypto::Magic.data(), SecureReleaseCrypto::Magic.size());
  std::memcpy(header + 8, keys.key_id.data(), 8);
  if (iv.empty()) {
    if (RAND_bytes(out.data() + 16, 16) != 1) {
      ERR_clear_error();
      throw common::CryptographicException("No random bytes available");
    }
  } else if (iv.size() == 16) {
    std::copy(iv.begin(), iv.end(), out.begin() + 16);
  } else {
    throw common::ArgumentException("The IV must be 16 bytes");
  }
  secure::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  // The || chain stops at the first failure and also orders the calls, so `written` is set before
  // the final block is placed behind it.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.encryption_key.data(),
                         out.data() + 16) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 32, &written, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 32 + written, &tail) != 1 ||
      static_cast<size_t>(written + tail) != cipher_length) {
    // OpenSSL queues errors per thread; clearing them keeps a later call from reporting this one.
    ERR_clear_error();
    throw common::CryptographicException("Package encryption failed");
  }
  // Computed after encryption, because it covers the header, the IV and the ciphertext.
  const HmacSha256Stream::Tag tag =
      HmacSha256Stream::Of(keys.authentication_key, std::span(out).first(total - 32));
  std::copy(tag.begin(), tag.end(), out.end() - 32);
  return out;
}

}  // namespace roomshell::release
