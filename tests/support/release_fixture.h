// Shared test support: a release key set with its signer, and builders for
// signed manifests, packs and packages made with the real release tooling.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "secure/secure_release_manifest.h"
#include "tools/release/package_writer.h"
#include "tools/release/release_keys.h"
#include "tools/release/release_signer.h"

namespace roomshell {

namespace secure_test {

struct KeySet {
  release::ReleaseKeys keys;
  std::string signing_key_pem;
  release::ReleaseSigner signer;
};

// The build's development key set when there is one (the keys compiled into
// the client), else a key set generated once per process.
const KeySet& TestKeys();

// A payload that passes every rule: platform "Android", sequence 5, channel
// "https://cdn.example.com/game", init for Android, and the module
// "base/base_script" plus "extend/extra".
common::Json ValidPayload();
common::Json ModuleEntry(const std::string& path);

std::string Envelope(const std::string& payload_text);
std::string Envelope(const common::Json& payload);

std::shared_ptr<const SecureReleaseManifest> ParseWithTestKeys(
    const std::string& envelope, const std::string& platform = "Android");

// A temporary directory removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace secure_test

}  // namespace roomshell
