#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/encoding.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/secure_release_crypto.h"
#include "secure/sha256_stream.h"

namespace roomshell {

namespace {

std::span<const uint8_t> Span(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Published vectors (FIPS 180-4 examples, RFC 4231 cases 1 and 2), fed whole
// and cut at every position: where a chunk ends must not change the result.
TEST(DigestStreams, PublishedVectorsWhateverTheCut) {
  struct Sha {
    std::string message;
    const char* digest;
  };
  const Sha shas[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Sha& c : shas) {
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      Sha256Stream sha;
      sha.Update(Span(c.message).first(cut));
      sha.Update(Span(c.message).subspan(cut));
      EXPECT_EQ(sha.FinalHex(), c.digest) << c.message << " cut at " << cut;
    }
    EXPECT_EQ(SecureReleaseCrypto::Hash(Span(c.message)), c.digest);
  }

  struct Mac {
    std::string key;
    std::string message;
    const char* tag;
  };
  const Mac macs[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const Mac& c : macs) {
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      HmacSha256Stream mac(Span(c.key));
      mac.Update(Span(c.message).first(cut));
      mac.Update(Span(c.message).subspan(cut));
      EXPECT_EQ(common::HexLower(mac.Final()), c.tag) << c.message << " cut at " << cut;
    }
    EXPECT_EQ(common::HexLower(HmacSha256Stream::Of(Span(c.key), Span(c.message))), c.tag);
    const common::Bytes key(c.key.begin(), c.key.end());
    HmacSha256Stream consumed = HmacSha256Stream::Consuming(key);
    consumed.Update(Span(c.message));
    EXPECT_EQ(common::HexLower(consumed.Final()), c.tag);
  }
}

}  // namespace

}  // namespace roomshell
