/*
 * Checks the parsing of signed release manifests and the choice between two parsed ones. Most
 * parsing cases start from one valid payload, change one detail, sign the result with the test
 * keys and compare a single string made of error kind and message. Because signing comes after the
 * edit, a rejection there shows a payload rule at work and not a broken signature. The selection
 * cases parse manifests that differ in sequence, channel or an extra key, then check which object
 * comes back or which error is thrown.
 */
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "tests/support/release_fixture.h"

namespace roomshell {

namespace {

using common::Json;
using secure_test::Envelope;
using secure_test::ModuleEntry;
using secure_test::ParseWithTestKeys;
using secure_test::ValidPayload;
using ManifestPtr = std::shared_ptr<const SecureReleaseManifest>;

// Runs Parse and reports "<ErrorType>: <message>", or "ok".
std::string Outcome(const std::string& envelope, const std::string& platform = "Android") {
  // Kind and text go into one string so that a table case pins both: the right message thrown as
  // another exception type still fails the comparison.
  try {
    ParseWithTestKeys(envelope, platform);
    return "ok";
  } catch (const std::exception& e) {
    return common::ErrorTypeName(e) + ": " + e.what();
  }
}

// Prefix shared by the rule violations; cast, format, argument and crypto errors are spelled out
// in full where they are expected.
std::string Data(const std::string& message) { return "InvalidDataException: " + message; }

// The payload after `edit`, signed.
std::string Edited(const std::function<void(Json&)>& edit) {
  // Each call edits a payload of its own, so one case cannot leak into the next. The edit has to
  // come before Envelope, which signs the bytes as they are then.
  Json payload = ValidPayload();
  edit(payload);
  return Envelope(payload);
}

// Relies on the fixture's member order: the module list must be the sixth member and hold at least
// one entry. The result refers into the payload, so Set on it changes the payload that is signed
// afterwards. A new member placed ahead of the list in the fixture would break this index.
Json& FirstModule(Json& payload) { return payload.AsOrderedObject()[5].second.AsArray()[0]; }

TEST(ManifestParse, ValidManifestFillsTheRecord) {
  // The text is kept so that the hash below is taken over the very bytes that were signed.
  const std::string payload_text = ValidPayload().Write();
  const std::string envelope = Envelope(payload_text);
  const ManifestPtr m = ParseWithTestKeys(envelope);
  EXPECT_EQ(m->Sequence, 5);
  EXPECT_EQ(m->Platform, "Android");
  EXPECT_EQ(m->ChannelUrl, "https://cdn.example.com/game");
  EXPECT_EQ(m->Envelope, envelope);
  // The hash covers the decoded payload, not the envelope around it, so blanks added to the
  // envelope leave it unchanged.
  EXPECT_EQ(m->PayloadHash, SecureReleaseCrypto::Hash(common::AsBytes(payload_text)));
  // Compared as parsed JSON, so the test does not depend on how the init text is spaced.
  EXPECT_EQ(Json::Parse(m->InitJson), ValidPayload().At("init"));
  ASSERT_EQ(m->Modules.size(), 2u);
  const auto& module = m->Modules.at("base/base_script");
  EXPECT_EQ(module.Path, "base/base_script");
  EXPECT_EQ(module.Version, "1.0.0");
  // The address is relative to the channel and built from the platform, the package hash and the
  // .enc ending.
  EXPECT_EQ(module.Url, "Android/" + std::string(64, 'a') + ".enc");
  EXPECT_EQ(module.Sha256, std::string(64, 'a'));
  EXPECT_EQ(module.Size, 96);
}

// The envelope has one fixed form: payload first, signature second and no further member, with
// blanks allowed between the tokens and around the whole. Swapped members or text outside the
// braces fail although both values are good.
TEST(ManifestParse, EnvelopeVariants) {
  const std::string payload = common::Base64Encode(ValidPayload().Write());
  // The payload is written a second time here, so the fixture must give identical bytes on each
  // call or the accepted cases would fail on their signature.
  const std::string signature = common::Base64Encode(
      secure_test::TestKeys().signer.Sign(common::AsBytes(ValidPayload().Write())));
  // The expected errors also show the stages. An escaped slash, which JSON permits, an empty
  // payload and a signature text of 2052 characters fail on the envelope's form. An extra padding
  // sign gets past the form and fails in Base64 decoding. The 512 letters decode to 384 zero bytes
  // and fail in the signature check.
  struct Case {
    std::string envelope;
    std::string outcome;
  } cases[] = {
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + signature + "\"}", "ok"},
      {"\r\n\t {\n \"payload\" \n:\n \"" + payload + "\" \n,\n \"signature\"\t:\t\"" + signature +
           "\"\n}\n\n",
       "ok"},
      {"{\"signature\":\"" + signature + "\",\"payload\":\"" + payload + "\"}",
       Data("Invalid signed envelope")},
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + signature + "\",\"x\":\"y\"}",
       Data("Invalid signed envelope")},
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + signature.substr(0, 10) + "\\/" +
           signature.substr(10) + "\"}",
       Data("Invalid signed envelope")},
      {"{\"payload\":\"\",\"signature\":\"" + signature + "\"}", Data("Invalid signed envelope")},
      {"x{\"payload\":\"" + payload + "\",\"signature\":\"" + signature + "\"}",
       Data("Invalid signed envelope")},
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + signature + "\"}x",
       Data("Invalid signed envelope")},
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + signature +
           std::string(2048 - signature.size() + 4, 'A') + "\"}",
       Data("Invalid signed envelope")},
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + signature + "=\"}",
       "FormatException: The input is not a valid Base-64 string as it contains a non-base 64 "
       "character, more than two padding characters, or an illegal character among the padding "
       "characters."},
      {"{\"payload\":\"" + payload + "\",\"signature\":\"" + std::string(512, 'A') + "\"}",
       "CryptographicException: Release signature rejected"},
  };
  // The first 60 characters are enough to show which shape of envelope failed without printing the
  // whole Base64 text.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.envelope), c.outcome) << c.envelope.substr(0, 60);
}

TEST(ManifestParse, EnvelopeSizeLimitCountsUtf16Units) {
  const std::string body = Envelope(ValidPayload());
  // Trailing blanks are legal in an envelope, so the padding changes nothing but the length. The
  // subtraction needs a body no longer than the limit, since size_t would wrap round below zero.
  std::string at_limit =
      body + std::string(SecureReleaseManifest::MaxEnvelopeLength - body.size(), ' ');
  EXPECT_EQ(Outcome(at_limit), "ok");
  // The limit itself is still accepted; one blank more is refused for its size before the form
  // matters.
  EXPECT_EQ(Outcome(at_limit + " "), Data("Manifest envelope too large"));
  // Three bytes per character but one UTF-16 unit: over the byte count, under the limit.
  std::string wide;
  // With a limit of 100 this would give 50 characters, which are 50 UTF-16 units but 150 bytes.
  // Getting the form error instead of the size error shows that units are counted.
  for (size_t i = 0; i < SecureReleaseManifest::MaxEnvelopeLength / 2; ++i) wide += "\xE6\x9B\xB4";
  EXPECT_EQ(Outcome(wide), Data("Invalid signed envelope"));
}

TEST(ManifestParse, SignatureCoversTheExactPayloadBytes) {
  const std::string compact = ValidPayload().Write();
  // This payload names no platform, so reading it would give the platform error. The crypto error
  // expected below shows that the signature is checked before the payload rules run.
  const std::string respaced = R"({ "format": 1 })";
  const std::string signature_of_compact =
      common::Base64Encode(secure_test::TestKeys().signer.Sign(common::AsBytes(compact)));
  const std::string forged = "{\"payload\":\"" + common::Base64Encode(respaced) +
                             "\",\"signature\":\"" + signature_of_compact + "\"}";
  EXPECT_EQ(Outcome(forged), "CryptographicException: Release signature rejected");
}

TEST(ManifestParse, PayloadRules) {
  // The returned edit runs after this lambda has ended, so key and value are captured by copy. The
  // key pointer stays valid because the callers pass string literals.
  auto set = [](const char* key, Json value) {
    return [key, value](Json& p) { p.Set(key, value); };
  };
  // Taking the member out differs from setting it to null: these cases are about a key that is
  // absent.
  auto remove = [](const char* key) {
    return [key](Json& p) {
      auto& members = p.AsOrderedObject();
      std::erase_if(members, [&](const auto& m) { return m.first == key; });
    };
  };
  // Numbers are judged by value: a format of 1.0 passes as 1, while a sequence of 2.5 is refused.
  // Sequences run from 1 to 2^53-1, the end of the range in which a double holds each integer
  // exactly. A platform of the wrong JSON type gives a cast error, but an absent one gives the
  // ordinary data error.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string outcome;
  } cases[] = {
      {"format 2", set("format", 2), Data("Wrong release platform/format")},
      {"format 1.0", set("format", 1.0), "ok"},
      {"format absent", remove("format"), Data("Wrong release platform/format")},
      {"platform iOS", set("platform", "iOS"), Data("Wrong release platform/format")},
      {"platform absent", remove("platform"), Data("Wrong release platform/format")},
      {"platform numeric", set("platform", 7),
       "InvalidCastException: Expected a JSON string but found 32-bit integer"},
      {"sequence 0", set("sequence", 0), Data("Invalid release sequence")},
      {"sequence 1", set("sequence", 1), "ok"},
      {"sequence 2^53-1", set("sequence", int64_t{9007199254740991}), "ok"},
      {"sequence 2^53", set("sequence", int64_t{9007199254740992}),
       Data("Invalid release sequence")},
      {"sequence -1", set("sequence", -1), Data("Invalid release sequence")},
      {"sequence 2.5", set("sequence", 2.5), Data("Invalid release sequence")},
      {"sequence absent", remove("sequence"), Data("Invalid release sequence")},
      {"http channel", set("channel_url", "http://cdn.example.com"),
       Data("Invalid secure channel URL")},
      {"query", set("channel_url", "https://cdn.example.com/?a=1"),
       Data("Invalid secure channel URL")},
      {"fragment", set("channel_url", "https://cdn.example.com/#x"),
       Data("Invalid secure channel URL")},
      {"user info", set("channel_url", "https://u:p@cdn.example.com/"),
       Data("Invalid secure channel URL")},
      {"relative", set("channel_url", "cdn.example.com/game"), Data("Invalid secure channel URL")},
      {"no host", set("channel_url", "https:///game"), Data("Invalid secure channel URL")},
      {"spaces", set("channel_url", "https://cdn.example.com/a b"),
       Data("Invalid secure channel URL")},
      {"upper-case scheme", set("channel_url", "HTTPS://cdn.example.com:8443/game"), "ok"},
      {"init absent", remove("init"), Data("Missing platform configuration")},
      {"init not for the platform", set("init", Json::Object().Set("iOS", Json::Object())),
       Data("Missing platform configuration")},
      {"init platform not an object", set("init", Json::Object().Set("Android", "x")),
       Data("Missing platform configuration")},
      {"modules absent", remove("modules"), Data("Invalid module list")},
      {"modules empty", set("modules", Json::Array()), Data("Invalid module list")},
      {"modules not a list", set("modules", Json::Object()), Data("Invalid module list")},
      {"module not an object",
       set("modules", Json::Array().Push(ModuleEntry("base/base_script")).Push(3)),
       "InvalidCastException: Expected a JSON object but found 32-bit integer"},
  };
  // The label is printed on failure because several cases share the same expected message.
  for (const auto& c : cases) EXPECT_EQ(Outcome(Edited(c.edit)), c.outcome) << c.what;
}

TEST(ManifestParse, PayloadMustBeAJsonObjectInUtf8) {
  // An array is well-formed JSON and is properly signed here, so it gets as far as the first
  // payload rule and fails there like an object without a format.
  EXPECT_EQ(Outcome(Envelope(std::string("[1]"))), Data("Wrong release platform/format"));
  // The byte FF cannot occur in UTF-8. The encoding error wins over the platform mismatch, so the
  // text is checked before its members are.
  EXPECT_EQ(Outcome(Envelope(std::string("{\"format\":1,\"platform\":\"\xFF\"}"))),
            "FormatException: Manifest payload is not valid UTF-8");
  // The first 29 characters are exactly "FormatException: Invalid JSON"; the parser's details
  // after that are left out of the comparison.
  EXPECT_EQ(Outcome(Envelope(std::string("{\"format\":1"))).substr(0, 29),
            "FormatException: Invalid JSON");
}

TEST(ManifestParse, ChannelUrlLosesEveryTrailingSlash) {
  // Two slashes are used because removing a single one would leave "game/" and still pass a test
  // with one slash.
  const auto m = ParseWithTestKeys(
      Edited([](Json& p) { p.Set("channel_url", "https://cdn.example.com/game//"); }));
  EXPECT_EQ(m->ChannelUrl, "https://cdn.example.com/game");
}

TEST(ManifestParse, ModuleListSizes) {
  // The smallest list, the largest one accepted and the first one beyond it.
  for (int n : {1, 256, 257}) {
    std::string outcome = Outcome(Edited([n](Json& p) {
      // The start-up module counts towards n and is required, so the loop adds n-1 more. For 256
      // these are m1 to m255, each with its own path because duplicates are refused.
      Json list = Json::Array().Push(ModuleEntry("base/base_script"));
      for (int i = 1; i < n; ++i) list.Push(ModuleEntry("extend/m" + std::to_string(i)));
      p.Set("modules", list);
    }));
    EXPECT_EQ(outcome, n <= 256 ? "ok" : Data("Invalid module list")) << n;
  }
}

TEST(ManifestParse, ModuleRules) {
  // Changes one field of the first entry, which is the start-up module, and leaves the rest of the
  // payload valid.
  auto field = [](const char* key, Json value) {
    return [key, value](Json& p) { FirstModule(p).Set(key, value); };
  };
  const std::string hex64(64, 'a');
  // Path and address first pass a check of their segments and then one of their meaning:
  // "Android/../x.enc" fails on the segment, while the bare word "Android" passes that and fails
  // as metadata. A version is three groups of digits joined by dots, with leading zeros allowed.
  // Sizes from 80 to 201326592 bytes are accepted, both ends included.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string outcome;
  } cases[] = {
      {"family tools/",
       [](Json& p) {
         // The start-up module stays in the list, so the family of the second entry is the one
         // rule broken.
         p.Set("modules",
               Json::Array().Push(ModuleEntry("base/base_script")).Push(ModuleEntry("tools/x")));
       },
       Data("Invalid module family")},
      {"path base/", field("path", "base/"), Data("Unsafe package segment")},
      {"path absent",
       [](Json& p) {
         std::erase_if(FirstModule(p).AsOrderedObject(),
                       [](const auto& m) { return m.first == "path"; });
       },
       Data("Unsafe package path")},
      {"url unsafe", field("url", "Android/../x.enc"), Data("Unsafe package segment")},
      {"url of another platform", field("url", "iOS/" + hex64 + ".enc"),
       Data("Invalid module metadata")},
      {"url of the bare platform word", field("url", "Android"), Data("Invalid module metadata")},
      {"version 1.2", field("version", "1.2"), Data("Invalid module metadata")},
      {"version 01.2.30", field("version", "01.2.30"), "ok"},
      {"version with a blank", field("version", "1.2.3 "), Data("Invalid module metadata")},
      {"version with a sign", field("version", "1.+2.3"), Data("Invalid module metadata")},
      {"sha256 upper case", field("sha256", std::string("A").append(hex64.substr(1))),
       Data("Invalid module metadata")},
      {"sha256 short", field("sha256", hex64.substr(1)), Data("Invalid module metadata")},
      {"size 79", field("size", 79), Data("Invalid module metadata")},
      {"size 80", field("size", 80), "ok"},
      {"size 201326592", field("size", 201326592), "ok"},
      {"size 201326593", field("size", 201326593), Data("Invalid module metadata")},
      {"size beyond 32 bits", field("size", int64_t{1} << 40), Data("Invalid module metadata")},
      {"size as text", field("size", "96"),
       "InvalidCastException: Expected a JSON double but found string"},
      {"two entries with one path",
       [](Json& p) {
         // The entries are identical, which shows that a repeated path is an error even when
         // nothing contradicts.
         p.Set("modules", Json::Array()
                              .Push(ModuleEntry("base/base_script"))
                              .Push(ModuleEntry("base/base_script")));
       },
       "ArgumentException: Duplicate module path: base/base_script"},
      {"no start-up scripts",
       [](Json& p) {
         // A module under base/ is not enough: the path base/base_script itself has to be present.
         p.Set("modules",
               Json::Array().Push(ModuleEntry("base/other")).Push(ModuleEntry("extend/x")));
       },
       Data("Missing startup scripts")},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Edited(c.edit)), c.outcome) << c.what;
}

// Each payload here breaks two rules, or the argument disagrees with a good payload, and the first
// rule's message must surface. Reordering the checks changes what callers see.
TEST(ManifestParse, RulesApplyInOrder) {
  // A module entry that breaks its family rule and its metadata: family first.
  EXPECT_EQ(
      Outcome(Edited([](Json& p) { FirstModule(p).Set("path", "tools/x").Set("version", "bad"); })),
      Data("Invalid module family"));
  // A bad sequence is reported before a bad channel.
  EXPECT_EQ(Outcome(Edited([](Json& p) { p.Set("sequence", 0).Set("channel_url", "http://x"); })),
            Data("Invalid release sequence"));
  // A foreign platform argument fails even for a well-signed payload.
  EXPECT_EQ(Outcome(Envelope(ValidPayload()), "iOS"), Data("Wrong release platform/format"));
}

ManifestPtr Release(int64_t sequence, const std::string& channel = "https://cdn.example.com/game",
                    const std::string& tag = "") {
  // Capturing by reference works because Edited runs the edit before it returns.
  return ParseWithTestKeys(Edited([&](Json& p) {
    p.Set("sequence", sequence).Set("channel_url", channel);
    if (!tag.empty()) p.Set("tag", tag);  // an ignored key changes the payload digest
  }));
}

TEST(ManifestSelect, SelectNewer) {
  // The candidates are measured against sequence 10 on the default channel.
  const auto current = Release(10);
  struct Case {
    const char* what;
    ManifestPtr candidate;
    bool accepted;
  } cases[] = {
      {"higher", Release(11), true},
      {"same payload again", Release(10), true},
      {"same sequence, other payload", Release(10, "https://cdn.example.com/game", "x"), false},
      {"lower", Release(9), false},
      {"higher on another channel", Release(11, "https://other.example.com/game"), false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // This compares pointers: the candidate object itself must come back, even when its payload
      // equals the current one.
      EXPECT_EQ(SecureReleaseManifest::SelectNewer(current, c.candidate), c.candidate) << c.what;
    } else {
      try {
        SecureReleaseManifest::SelectNewer(current, c.candidate);
        // Reached when nothing was thrown. An exception of another type is not caught below and
        // fails the test as well.
        ADD_FAILURE() << c.what;
      } catch (const common::CryptographicException& e) {
        EXPECT_STREQ(e.what(), "Release replay/conflict rejected") << c.what;
      }
    }
  }
}

TEST(ManifestSelect, SelectRemote) {
  // Factory 5 and current 10 leave a gap, so that candidates below, between and above the two can
  // be told apart.
  const auto factory = Release(5);
  const auto current = Release(10);
  auto outcome = [&](const ManifestPtr& candidate) -> std::string {
    try {
      const auto chosen = SecureReleaseManifest::SelectRemote(factory, current, candidate);
      // The question mark makes a result that is neither of the two objects, such as the factory
      // manifest, fail visibly.
      return chosen == current ? "current" : chosen == candidate ? "candidate" : "?";
    } catch (const common::CryptographicException& e) {
      return e.what();
    }
  };
  // A candidate older than the factory release is passed over quietly and the current one stays.
  // Sequence 7 lies between factory and current and is an error instead.
  EXPECT_EQ(outcome(Release(4)), "current");
  EXPECT_EQ(outcome(Release(7)), "Release replay/conflict rejected");
  EXPECT_EQ(outcome(Release(10, "https://cdn.example.com/game", "x")),
            "Release replay/conflict rejected");
  EXPECT_EQ(outcome(Release(10)), "candidate");
  EXPECT_EQ(outcome(Release(11)), "candidate");
  // Sequence 1 on the right channel would give "current" and 11 would give "candidate". Both fail
  // here, so the channel is checked before the sequence.
  for (int64_t sequence : {1, 11}) {
    EXPECT_EQ(outcome(Release(sequence, "https://other.example.com/game")),
              "Release channel rejected");
  }
}

}  // namespace

}  // namespace roomshell
