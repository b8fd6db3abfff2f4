#include "secure/secure_release_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "secure/secure_release_key_material.h"
#include "tests/support/release_fixture.h"
#include "tools/release/package_writer.h"

namespace roomshell {

namespace {

using common::Bytes;
using Crypto = SecureReleaseCrypto;

template <typename Error>
void ExpectError(const std::function<void()>& f, const std::string& message,
                 const std::string& context = "") {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message << " " << context;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message) << context;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error " << common::ErrorTypeName(e) << ": " << e.what() << ", expected "
                  << message << " " << context;
  }
}

const release::ReleaseKeys& Keys() { return secure_test::TestKeys().keys; }

Bytes DecryptWithKeys(const Bytes& package) {
  return Crypto::Decrypt(package, Keys().key_id, Keys().encryption_key, Keys().authentication_key);
}

TEST(ReleaseHash, Sha256InLowerCaseHex) {
  EXPECT_EQ(Crypto::Hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Crypto::Hash(common::AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseEqual, ComparesWholeArrays) {
  Bytes a(32, 7), b(32, 7), shorter(31, 7), empty1, empty2;
  Bytes last_differs = a;
  last_differs.back() ^= 1;
  EXPECT_TRUE(Crypto::Equal(&a, &b));
  EXPECT_FALSE(Crypto::Equal(&a, &last_differs));
  EXPECT_FALSE(Crypto::Equal(&a, &shorter));
  EXPECT_TRUE(Crypto::Equal(&empty1, &empty2));
  EXPECT_FALSE(Crypto::Equal(static_cast<const Bytes*>(nullptr), nullptr));
  EXPECT_FALSE(Crypto::Equal(&a, nullptr));
}

TEST(ReleaseVerify, AcceptsOnlyTheExactSignedBytes) {
  const auto& set = secure_test::TestKeys();
  const std::string payload = R"({"a": 1})";
  const Bytes signature = set.signer.Sign(common::AsBytes(payload));
  EXPECT_NO_THROW(
      Crypto::Verify(common::AsBytes(payload), signature, Keys().modulus, Keys().exponent));

  const std::string respaced = R"({"a":1})";
  ExpectError<common::CryptographicException>(
      [&] {
        Crypto::Verify(common::AsBytes(respaced), signature, Keys().modulus, Keys().exponent);
      },
      "Release signature rejected");
  Bytes flipped = signature;
  flipped[100] ^= 0x10;
  ExpectError<common::CryptographicException>(
      [&] { Crypto::Verify(common::AsBytes(payload), flipped, Keys().modulus, Keys().exponent); },
      "Release signature rejected");
  Bytes other_modulus = Keys().modulus;
  other_modulus[200] ^= 1;
  ExpectError<common::CryptographicException>(
      [&] { Crypto::Verify(common::AsBytes(payload), signature, other_modulus, Keys().exponent); },
      "Release signature rejected");
  ExpectError<common::CryptographicException>(
      [&] { Crypto::Verify(common::AsBytes(payload), Bytes{}, Keys().modulus, Keys().exponent); },
      "Release signature rejected");
}

TEST(ReleaseVerify, PayloadLengthIsCheckedBeforeTheSignature) {
  const Bytes too_long(Crypto::MaxManifestLength + 1, '{');
  for (const Bytes* payload : {&too_long, static_cast<const Bytes*>(nullptr)}) {
    ExpectError<common::InvalidDataException>(
        [&] {
          Crypto::Verify(payload ? *payload : Bytes{}, Bytes(384, 0), Keys().modulus,
                         Keys().exponent);
        },
        "Invalid manifest length");
  }
  // The largest payload is still verified.
  const Bytes largest(Crypto::MaxManifestLength, ' ');
  const Bytes signature = secure_test::TestKeys().signer.Sign(largest);
  EXPECT_NO_THROW(Crypto::Verify(largest, signature, Keys().modulus, Keys().exponent));
}

TEST(ReleaseDecrypt, RoundTripsEveryPlaintextLengthAroundABlock) {
  // The large sizes are decrypted in slices side by side.
  for (size_t n : std::vector<size_t>{0, 1, 15, 16, 17, 31, 32, 1000, (20u << 20) + 5, 24u << 20}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
    Bytes package = release::EncryptPackage(plain, Keys());
    EXPECT_EQ(package.size(), 64 + (n / 16 + 1) * 16);
    EXPECT_EQ(DecryptWithKeys(package), plain) << n;
  }
}

TEST(ReleaseDecrypt, LengthRulesComeFirst) {
  for (size_t n :
       std::vector<size_t>{0, 16, 79, 81, 97, static_cast<size_t>(Crypto::MaxPackageSize) + 16}) {
    Bytes junk(n, 0);
    ExpectError<common::InvalidDataException>(
        [&] { DecryptWithKeys(junk); }, "Invalid encrypted package length", std::to_string(n));
  }
  // An 80-byte package holds one cipher block: at most 15 bytes of plaintext.
  Bytes smallest = release::EncryptPackage(common::AsBytes("fifteen bytes!!"), Keys());
  ASSERT_EQ(smallest.size(), 80u);
  EXPECT_EQ(DecryptWithKeys(smallest).size(), 15u);
}

TEST(ReleaseDecrypt, EverySingleBitFlipOfASmallPackageIsCaught) {
  const Bytes good = release::EncryptPackage(common::AsBytes("0123456789"), Keys());
  ASSERT_EQ(good.size(), 80u);
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes bad = good;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const size_t at = bit / 8;
    const std::string where = "bit " + std::to_string(bit);
    if (at < 8) {
      ExpectError<common::InvalidDataException>([&] { DecryptWithKeys(bad); },
                                                "Invalid encrypted package format", where);
    } else if (at < 16) {
      ExpectError<common::CryptographicException>([&] { DecryptWithKeys(bad); },
                                                  "Unknown content key", where);
    } else {
      ExpectError<common::CryptographicException>([&] { DecryptWithKeys(bad); },
                                                  "Package authentication rejected", where);
    }
  }
}

TEST(ReleaseDecrypt, IdentityChecksPrecedeAuthentication) {
  const Bytes good = release::EncryptPackage(common::AsBytes("payload"), Keys());
  // A correct tag does not help a package made for another key id...
  release::ReleaseKeys other = Keys();
  other.key_id = "00000000";
  const Bytes foreign = release::EncryptPackage(common::AsBytes("payload"), other);
  ExpectError<common::CryptographicException>([&] { DecryptWithKeys(foreign); },
                                              "Unknown content key");
  // ...and a wrong magic is reported before the identifier is looked at.
  Bytes both = foreign;
  both[0] = 'X';
  ExpectError<common::InvalidDataException>([&] { DecryptWithKeys(both); },
                                            "Invalid encrypted package format");
  // The wrong authentication key is a rejected tag.
  Bytes wrong_key = Keys().authentication_key;
  wrong_key[0] ^= 1;
  ExpectError<common::CryptographicException>(
      [&] { Crypto::Decrypt(good, Keys().key_id, Keys().encryption_key, wrong_key); },
      "Package authentication rejected");
}

// A package whose last plaintext block is `last` exactly, with no padding
// added: the first block of an ordinary package's plaintext becomes the
// final one once the padding block is cut off, and the tag is made anew.
Bytes PackageEndingWith(const Bytes& last) {
  Bytes package = release::EncryptPackage(last, Keys());
  package.resize(48);  // header and the first cipher block
  uint8_t tag[32];
  unsigned int tag_length = 0;
  HMAC(EVP_sha256(), Keys().authentication_key.data(), 32, package.data(), package.size(), tag,
       &tag_length);
  package.insert(package.end(), tag, tag + 32);
  return package;
}

TEST(ReleaseDecrypt, PaddingIsCheckedAfterAValidTag) {
  auto block = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
    Bytes b(16, 0xAB);
    for (auto [at, v] : set) b[at] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes last;
    int plain_length;  // -1: padding error
  } cases[] = {
      {"pad 0", block({{15, 0}}), -1},
      {"pad 17", block({{15, 17}}), -1},
      {"pad 2 with a wrong second byte", block({{15, 2}, {14, 3}}), -1},
      {"pad 2", block({{15, 2}, {14, 2}}), 14},
      {"pad 1", block({{15, 1}}), 15},
      {"a whole block of padding", Bytes(16, 16), 0},
  };
  for (const auto& c : cases) {
    const Bytes package = PackageEndingWith(c.last);
    ASSERT_EQ(package.size(), 80u);
    if (c.plain_length < 0) {
      ExpectError<common::CryptographicException>([&] { DecryptWithKeys(package); },
                                                  "Invalid cipher padding", c.what);
    } else {
      EXPECT_EQ(DecryptWithKeys(package), Bytes(c.last.begin(), c.last.begin() + c.plain_length))
          << c.what;
    }
  }
}

// One row of a path-rule table: `error` null means the rule returns `result`.
void CheckPathRule(std::string (*rule)(std::string_view), const std::string& path,
                   const std::string& result, const char* error) {
  const std::string shown = path.substr(0, 20);
  if (error == nullptr) {
    EXPECT_EQ(rule(path), result) << shown;
  } else {
    ExpectError<common::InvalidDataException>([&] { rule(path); }, error, shown);
  }
}

TEST(ReleasePaths, SafePathRules) {
  // 600 CJK characters: 1800 bytes but 600 UTF-16 code units, so allowed.
  std::string cjk;
  for (int i = 0; i < 600; ++i) cjk += "\xE6\x9B\xB4";
  struct Case {
    std::string path;
    const char* error;  // nullptr: passes unchanged
  } cases[] = {
      {"base/ui/a.bytes", nullptr},
      {"a", nullptr},
      {"base/.hidden/x..y", nullptr},
      {std::string(1024, 'a'), nullptr},
      {std::string(1025, 'a'), "Unsafe package path"},
      {cjk, nullptr},
      {"", "Unsafe package path"},
      {"/a", "Unsafe package path"},
      {"c:a", "Unsafe package path"},
      {"a\\b", "Unsafe package path"},
      {std::string("a\0b", 3), "Unsafe package path"},
      {"base//a", "Unsafe package segment"},
      {"base/", "Unsafe package segment"},
      {"./a", "Unsafe package segment"},
      {"a/../b", "Unsafe package segment"},
      {"a/..", "Unsafe package segment"},
      {".", "Unsafe package segment"},
  };
  for (const auto& c : cases) CheckPathRule(Crypto::SafePath, c.path, c.path, c.error);
}

TEST(ReleasePaths, LuaPathNormalizes) {
  const std::string long_name(1024, 'a');
  struct Case {
    std::string path;
    std::string result;
    const char* error;
  } cases[] = {
      {"game/main.lua", "game/main.lua", nullptr},
      {"game/./main.lua", "game/main.lua", nullptr},
      {"game//main.lua", "game/main.lua", nullptr},
      {"./main.lua", "main.lua", nullptr},
      {"game/main.lua/", "game/main.lua", nullptr},
      {"game/../main.lua", "", "Lua parent traversal rejected"},
      {"..", "", "Lua parent traversal rejected"},
      {".", "", "Unsafe package path"},
      {"./.", "", "Unsafe package path"},
      {"", "", "Unsafe Lua path"},
      {"/main.lua", "", "Unsafe Lua path"},
      {"c:main.lua", "", "Unsafe Lua path"},
      {"game\\main.lua", "", "Unsafe Lua path"},
      {long_name + "a", "", "Unsafe package path"},
      {"./" + long_name, long_name, nullptr},
  };
  for (const auto& c : cases) CheckPathRule(Crypto::LuaPath, c.path, c.result, c.error);
}

TEST(ReleaseKeyMaterial, BuiltInKeysMatchTheKeyFile) {
  const auto file = release::ReleaseKeys::Load(ROOMSHELL_RELEASE_KEY_FILE);
  EXPECT_EQ(common::Base64Decode(SecureReleaseKeyMaterial::Modulus), file.modulus);
  EXPECT_EQ(common::Base64Decode(SecureReleaseKeyMaterial::Exponent), file.exponent);
  EXPECT_EQ(SecureReleaseKeyMaterial::KeyId, file.key_id);
  EXPECT_EQ(SecureReleaseKeyMaterial::Modulus.size(), 512u);
  EXPECT_EQ(SecureReleaseKeyMaterial::Key(0), file.encryption_key);
  EXPECT_EQ(SecureReleaseKeyMaterial::Key(1), file.authentication_key);
  EXPECT_EQ(SecureReleaseKeyMaterial::Key(2), file.authentication_key);
  EXPECT_EQ(SecureReleaseKeyMaterial::EncryptionKey(), file.encryption_key);
  EXPECT_EQ(SecureReleaseKeyMaterial::AuthenticationKey(), file.authentication_key);
  // The key is never stored whole: neither piece is the key.
  EXPECT_NE(common::Base64Decode(SecureReleaseKeyMaterial::EncryptionKeyA), file.encryption_key);
  EXPECT_NE(common::Base64Decode(SecureReleaseKeyMaterial::EncryptionKeyB), file.encryption_key);
  EXPECT_NE(common::Base64Decode(SecureReleaseKeyMaterial::AuthenticationKeyA),
            file.authentication_key);
  // Every call builds a fresh array.
  Bytes first = SecureReleaseKeyMaterial::Key(0);
  first[0] ^= 0xFF;
  EXPECT_EQ(SecureReleaseKeyMaterial::Key(0), file.encryption_key);
  // A package made by the packager with the key file opens with the built-in keys.
  const Bytes package = release::EncryptPackage(common::AsBytes("built in"), file);
  EXPECT_EQ(Crypto::Decrypt(package, SecureReleaseKeyMaterial::KeyId,
                            SecureReleaseKeyMaterial::Key(0), SecureReleaseKeyMaterial::Key(1)),
            Bytes(common::AsBytes("built in").begin(), common::AsBytes("built in").end()));
}

}  // namespace

}  // namespace roomshell
