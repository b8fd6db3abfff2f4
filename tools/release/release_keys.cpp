/*
 * Release keys take three forms here: a ReleaseKeys value, the JSON key file, and a new folder
 * that also holds the private signing key. GenerateReleaseKeys returns the public half and the
 * content keys, while the private key leaves only through its out parameter; WriteKeySet then puts
 * both on disk as one unit. Load reads the key file back through FromJson, so the sizes and
 * formats chosen when generating must match the checks there.
 */
#include "tools/release/release_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <memory>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "secure/openssl_ptr.h"

namespace roomshell::release {
namespace {

[[noreturn]] void BadKeyFile(const std::string& field, const std::string& why) {
  throw common::InvalidDataException("Release key file: \"" + field + "\" " + why);
}

// A size of 0 accepts any length, so the caller has to check the result itself, as FromJson does
// for the exponent. A missing field and one of another JSON type fail alike.
common::Bytes Base64Field(const common::Json& doc, const std::string& field, size_t size) {
  const common::Json* v = doc.Find(field);
  if (v == nullptr || !v->IsString()) BadKeyFile(field, "is missing or not a string");
  common::Bytes bytes;
  try {
    bytes = common::Base64Decode(v->AsString());
  } catch (const common::FormatException&) {
    BadKeyFile(field, "is not base64");
  }
  if (size != 0 && bytes.size() != size) {
    BadKeyFile(field, "must decode to " + std::to_string(size) + " bytes");
  }
  return bytes;
}

common::Bytes RandomBytes(size_t n) {
  common::Bytes out(n);
  // RAND_bytes reports failure by its return value alone. Clearing the error queue keeps this
  // failure from showing up in a later OpenSSL call.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    throw common::CryptographicException("No random bytes available");
  }
  return out;
}

}  // namespace

ReleaseKeys ReleaseKeys::FromJson(std::string_view text) {
  const common::Json doc = common::Json::Parse(text);
  if (!doc.IsObject()) throw common::InvalidDataException("Release key file: not a JSON object");
  ReleaseKeys keys;
  keys.modulus = Base64Field(doc, "modulus", 384);
  keys.exponent = Base64Field(doc, "exponent", 0);
  if (keys.exponent.empty()) BadKeyFile("exponent", "is empty");
  const common::Json* id = doc.Find("key_id");
  if (id == nullptr || !id->IsString()) BadKeyFile("key_id", "is missing or not a string");
  keys.key_id = id->AsString();
  // The length test sets the flag and the loop can only turn it off: "0a1b2c3d" passes, "0A1B2C3D"
  // fails on its capital A, and an empty id fails on length alone.
  bool hex = keys.key_id.size() == 8;
  for (char c : keys.key_id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) BadKeyFile("key_id", "must be 8 lower-case hex characters");
  keys.encryption_key = Base64Field(doc, "encryption_key", 32);
  keys.authentication_key = Base64Field(doc, "authentication_key", 32);
  return keys;
}

ReleaseKeys ReleaseKeys::Load(const std::filesystem::path& file) {
  return FromJson(common::ReadFile(file));
}

std::string ReleaseKeys::ToJson() const {
  common::Json doc = common::Json::OrderedObject();
  doc.Set("modulus", common::Base64Encode(modulus))
      .Set("exponent", common::Base64Encode(exponent))
      .Set("key_id", key_id)
      .Set("encryption_key", common::Base64Encode(encryption_key))
      .Set("authentication_key", common::Base64Encode(authentication_key));
  return doc.Write() + "\n";
}

ReleaseKeys GenerateReleaseKeys(std::string& signing_key_pem) {
  secure::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072}));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    // The modulus may already be allocated when reading the exponent fails. BN_free accepts null,
    // so the other failures can pass through here too.
    BN_free(n);
    ERR_clear_error();
    throw common::CryptographicException("RSA key generation failed");
  }
  ReleaseKeys keys;
  keys.modulus.resize(384);
  // Writes exactly 384 big-endian bytes, padded in front if need be, because FromJson refuses a
  // modulus of any other length.
  BN_bn2binpad(n, keys.modulus.data(), 384);
  // The exponent keeps its shortest form: 65537 is 0x010001, so this stores the 3 bytes 01 00 01.
  keys.exponent.resize(static_cast<size_t>(BN_num_bytes(e)));
  BN_bn2bin(e, keys.exponent.data());
  BN_free(n);
  BN_free(e);
  keys.key_id = common::HexLower(RandomBytes(4));
  keys.encryption_key = RandomBytes(32);
  keys.authentication_key = RandomBytes(32);

  secure::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw common::CryptographicException("Cannot write the signing key");
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied before bio goes out of
  // scope.
  long length = BIO_get_mem_data(bio.get(), &data);
  signing_key_pem.assign(data, static_cast<size_t>(length));
  return keys;
}

void WriteKeySet(const std::filesystem::path& dir, const ReleaseKeys& keys,
                 std::string_view signing_key_pem) {
  namespace fs = std::filesystem;
  // "keys/" and "keys" name the same folder; the temporary one is its sibling.
  fs::path target_path = fs::absolute(dir).lexically_normal();
  if (target_path.filename().empty()) target_path = target_path.parent_path();
  std::error_code ec;
  if (fs::exists(target_path, ec) &&
      !(fs::is_directory(target_path, ec) && fs::is_empty(target_path, ec))) {
    throw common::IOException(
        target_path.string() +
        " exists and is not an empty folder; the key set is written as a new folder");
  }
  const fs::path parent = target_path.parent_path();
  fs::create_directories(parent, ec);
  if (ec)
    throw common::IOException("cannot create directory '" + parent.string() + "': " + ec.message());
  // For /a/keys the template is /a/.keys.keygen-XXXXXX, and mkdtemp overwrites the X's in this
  // string. Sharing the parent keeps the final step a plain rename within one directory.
  std::string temp =
      (parent / std::string(".").append(target_path.filename().string()).append(".keygen-XXXXXX"))
          .string();
  // mkdtemp makes it owner-only; the files are created owner-only from the
  // first byte rather than narrowed afterwards.
  if (::mkdtemp(temp.data()) == nullptr) {
    throw common::IOException("cannot create a folder beside '" + target_path.string() +
                              "': " + std::strerror(errno));
  }
  // The umask belongs to the whole process, so both the normal path and the catch block put the
  // old one back before leaving.
  const mode_t old_mask = ::umask(077);
  try {
    common::AtomicReplace(fs::path(temp) / "release-keys.json", keys.ToJson());
    common::AtomicReplace(fs::path(temp) / "signing-key.pem", signing_key_pem);
    ::umask(old_mask);
    // Whole or not at all: the folder appears with both files in it.
    common::AtomicRename(temp, target_path);
  } catch (...) {
    ::umask(old_mask);
    // The error-code form does not report a failed clean-up by throwing, which would replace the
    // exception being rethrown.
    fs::remove_all(temp, ec);
    throw;
  }
}

}  // namespace roomshell::release
