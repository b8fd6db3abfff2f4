// Shared by the fuzz targets and the seed corpus generator: a signing key
// made once per build (so any payload can be signed and reach the checks
// behind the signature), the client's own content keys as a key set for the
// package writer, and a secure asset store over a scratch directory that
// registers one module package at a time.
//
// A target that uses the shell's classes defines its entry point inside
// namespace roomshell: declared extern "C", it keeps the name libFuzzer calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/encoding.h"
#include "tools/release/release_keys.h"
#include "tools/release/release_signer.h"

namespace engine {
class Component;
class Engine;
class GameObject;
}  // namespace engine

namespace roomshell::fuzz {

// A 1024-bit RSA key kept in the build directory: far weaker than a release
// key, but verification does not care about the size and signing stays cheap
// enough for every input.
const release::ReleaseSigner& Signer();
const common::Bytes& SignerModulus();
const common::Bytes& SignerExponent();

// The key id and content keys the client was built with; no signing key.
const release::ReleaseKeys& ClientContentKeys();

// An engine on a manual clock over a scratch directory, with the store
// configured afresh for every module it is asked to register.
class StoreHarness {
 public:
  static StoreHarness& Get();
  ~StoreHarness();

  // Encrypts `pack` with the client's keys, offers it to the store as the
  // only module of a new release (path `module_path`) and runs EnsureModule
  // to its end. True when the store registered it.
  bool Load(const std::string& module_path, std::span<const uint8_t> pack);

 private:
  StoreHarness();

  std::filesystem::path dir_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<engine::GameObject> scene_;
  std::shared_ptr<engine::Component> runner_;
};

// Input bytes as a byte array.
common::Bytes ToBytes(const uint8_t* data, size_t size);

}  // namespace roomshell::fuzz
