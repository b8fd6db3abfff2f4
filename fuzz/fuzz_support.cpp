/*
 * Supplies the fuzz targets with keys and with one engine that lives as long as the process.
 * Signer, modulus, exponent and content keys are built on first use and then shared by reference,
 * so every input of a run sees the same ones. The store harness turns a plain pack into an
 * encrypted package, announces it in a one-module manifest, places it in the cache and runs engine
 * frames until the asset store reports the outcome. Manifest and loaded modules are process-wide
 * state, so each load replaces those of the previous input.
 */
#include "fuzz/fuzz_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "common/atomic_file.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "secure/openssl_ptr.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_key_material.h"
#include "secure/secure_release_manifest.h"
#include "tools/release/package_writer.h"

namespace roomshell::fuzz {
namespace {

std::string NewSigningKeyPem() {
  // The key size is a variadic argument that OpenSSL reads as size_t, so a plain int literal here
  // would be undefined behaviour.
  const secure::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  const secure::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot make the fuzzing signing key");
  }
  // The memory still belongs to the BIO and is not null-terminated, so it is copied by length
  // before bio is released.
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(length));
}

// The build's fuzzing key file, made on first use, so that a saved input
// signed by one run still verifies in the next (crash inputs reproduce).
std::string SigningKeyPem() {
  const std::filesystem::path file = ROOMSHELL_FUZZ_SIGNING_KEY_FILE;
  std::error_code ec;
  // With the error_code overload a failed lookup counts as absent, which leads to a new key
  // instead of an exception.
  if (std::filesystem::exists(file, ec)) return common::ReadFile(file);
  const std::string pem = NewSigningKeyPem();
  common::AtomicReplace(file, pem);
  return pem;
}

}  // namespace

const release::ReleaseSigner& Signer() {
  static const release::ReleaseSigner signer = release::ReleaseSigner::FromPem(SigningKeyPem());
  return signer;
}

const common::Bytes& SignerModulus() {
  static const common::Bytes modulus = Signer().Modulus();
  return modulus;
}

const common::Bytes& SignerExponent() {
  // Big-endian 65537 (1 * 65536 + 1), the public exponent OpenSSL uses by default when it
  // generates an RSA key; it must change if key generation ever picks another.
  static const common::Bytes exponent = {0x01, 0x00, 0x01};
  return exponent;
}

const release::ReleaseKeys& ClientContentKeys() {
  static const release::ReleaseKeys keys = [] {
    release::ReleaseKeys k;
    k.key_id = std::string(SecureReleaseKeyMaterial::KeyId);
    k.encryption_key = SecureReleaseKeyMaterial::EncryptionKey();
    k.authentication_key = SecureReleaseKeyMaterial::AuthenticationKey();
    return k;
  }();
  return keys;
}

// Empty input never touches the pointer, so data may be null when size is 0.
common::Bytes ToBytes(const uint8_t* data, size_t size) {
  return size == 0 ? common::Bytes() : common::Bytes(data, data + size);
}

StoreHarness& StoreHarness::Get() {
  static StoreHarness harness;
  return harness;
}

StoreHarness::StoreHarness() {
  engine::Log::SetStderrLevel(engine::LogLevel::None);
  // Every input writes a cache file; a memory file system keeps that cheap.
  std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  // The process id keeps parallel fuzzing processes apart; a directory left by an earlier process
  // with the same id is cleared next.
  dir_ = base / ("roomshell-fuzz-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_);
  engine::EngineOptions options;
  options.persistent_data_path = dir_ / "data";
  options.installed_data_path = dir_ / "install";
  options.manual_clock = true;
  engine_ = std::make_unique<engine::Engine>(options);
  scene_ = engine::GameObject::Create("fuzz-store");
  runner_ = scene_->AddComponent<engine::Component>();
}

// Modules and manifest go first, then the scene objects, and the engine they were created under
// last.
StoreHarness::~StoreHarness() {
  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(nullptr);
  scene_.reset();
  runner_.reset();
  engine_.reset();
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Returns true when the store accepts the pack and false when it reports a failure message; a
// missing or repeated report aborts.
bool StoreHarness::Load(const std::string& module_path, std::span<const uint8_t> pack) {
  common::Bytes package = release::EncryptPackage(pack, ClientContentKeys());
  SecureReleaseManifest::Module module;
  module.Path = module_path;
  module.Version = "1.0.0";
  // The hash covers the encrypted package, not the pack, and also names the file: hash plus ".enc"
  // in both the URL and the cache.
  module.Sha256 = SecureReleaseCrypto::Hash(package);
  module.Url = "Android/" + module.Sha256 + ".enc";
  module.Size = static_cast<int32_t>(package.size());

  auto manifest = std::make_shared<SecureReleaseManifest>();
  manifest->Sequence = 1;
  manifest->Platform = "Android";
  manifest->ChannelUrl = "https://127.0.0.1:9";  // never reached: the cache has the package
  manifest->InitJson = R"({"Android":{}})";
  manifest->Modules[module.Path] = module;
  manifest->ModuleOrder.push_back(module.Path);

  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(manifest);
  const std::filesystem::path cache =
      std::filesystem::path(SecureAssetStore::CacheRoot()) / (module.Sha256 + ".enc");
  // The package must be in place before the coroutine starts, since the channel URL serves
  // nothing.
  common::AtomicReplace(cache, common::AsText(package));

  int done_calls = 0;
  std::optional<std::string> failure;
  // The callback writes to locals of this call, so it must not run after Load returns.
  runner_->StartCoroutine(SecureAssetStore::EnsureModule(
      module.Path, nullptr, [&](const std::optional<std::string>& message) {
        ++done_calls;
        failure = message;
      }));
  if (!engine_->RunUntil([&] { return done_calls > 0; }, 100000)) std::abort();
  // The extra frames give a wrongly repeated callback the chance to show up in done_calls.
  engine_->RunFrames(2);
  // A single registered module is never evicted, so reads need no cache file.
  std::filesystem::remove(cache);
  if (done_calls != 1) std::abort();
  return !failure.has_value();
}

}  // namespace roomshell::fuzz
