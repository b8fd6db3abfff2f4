#include "tests/support/release_fixture.h"

#include <unistd.h>

#include <string>

#include "common/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace roomshell {

namespace secure_test {

const KeySet& TestKeys() {
  static const KeySet set = [] {
    std::string key_file = ROOMSHELL_RELEASE_KEY_FILE;
    std::string signing_file = ROOMSHELL_RELEASE_SIGNING_KEY_FILE;
    if (!signing_file.empty()) {
      std::string pem = common::ReadFile(signing_file);
      return KeySet{release::ReleaseKeys::Load(key_file), pem,
                    release::ReleaseSigner::FromPem(pem)};
    }
    std::string pem;
    release::ReleaseKeys keys = release::GenerateReleaseKeys(pem);
    return KeySet{keys, pem, release::ReleaseSigner::FromPem(pem)};
  }();
  return set;
}

common::Json ModuleEntry(const std::string& path) {
  common::Json m = common::Json::OrderedObject();
  m.Set("path", path)
      .Set("version", "1.0.0")
      .Set("url", "Android/" + std::string(64, 'a') + ".enc")
      .Set("sha256", std::string(64, 'a'))
      .Set("size", 96);
  return m;
}

common::Json ValidPayload() {
  common::Json init = common::Json::Object();
  init.Set("Android", common::Json::Object().Set("version", "1.0.0"));
  init.Set("voice_upload_url", "https://voice.example.com/up");
  common::Json payload = common::Json::OrderedObject();
  payload.Set("format", 1)
      .Set("platform", "Android")
      .Set("sequence", 5)
      .Set("channel_url", "https://cdn.example.com/game")
      .Set("init", init)
      .Set("modules", common::Json::Array()
                          .Push(ModuleEntry("base/base_script"))
                          .Push(ModuleEntry("extend/extra")));
  return payload;
}

std::string Envelope(const std::string& payload_text) {
  return TestKeys().signer.Envelope(common::AsBytes(payload_text));
}

std::string Envelope(const common::Json& payload) { return Envelope(payload.Write()); }

std::shared_ptr<const SecureReleaseManifest> ParseWithTestKeys(const std::string& envelope,
                                                               const std::string& platform) {
  const auto& keys = TestKeys().keys;
  return SecureReleaseManifest::Parse(envelope, platform, keys.modulus, keys.exponent);
}

TempDir::TempDir() { path_ = engine_test::MakeTempDir("roomshell-secure-"); }

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace secure_test

}  // namespace roomshell
