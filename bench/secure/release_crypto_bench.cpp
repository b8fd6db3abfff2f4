// Release cryptography throughput. Decrypt of the largest package is set
// against what this machine's OpenSSL does with the same primitives
// (`openssl speed`, run by this program so both figures come from one run):
// the goal is at most 1.1 times the sum of the HMAC-SHA-256 and the
// AES-256-CBC decryption times for the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "common/encoding.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"
#include "tools/release/package_writer.h"
#include "tools/release/release_keys.h"

namespace roomshell {

namespace {

using Crypto = SecureReleaseCrypto;

const release::ReleaseKeys& Keys() {
  static const release::ReleaseKeys keys = [] {
    release::ReleaseKeys k;
    k.key_id = "0badc0de";
    k.encryption_key = common::Bytes(32, 0x11);
    k.authentication_key = common::Bytes(32, 0x22);
    return k;
  }();
  return keys;
}

// The largest package the client accepts: exactly MaxPackageSize bytes.
const common::Bytes& LargestPackage() {
  static const common::Bytes package = [] {
    common::Bytes plain(static_cast<size_t>(Crypto::MaxPackageSize) - 64 - 8);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    return release::EncryptPackage(plain, Keys());
  }();
  return package;
}

// Bytes per second that `openssl speed -mr` reports for 16 KiB blocks.
double OpenSslSpeed(const std::string& what) {
  const std::string command = "openssl speed -mr -seconds 2 -bytes 16384 " + what + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string s(line);
    if (s.rfind("+F:", 0) == 0) rate = std::strtod(s.substr(s.rfind(':') + 1).c_str(), nullptr);
  }
  return rate;
}

void BM_Decrypt(benchmark::State& state) {
  const common::Bytes& package = LargestPackage();
  for (auto _ : state) {
    common::Bytes plain =
        Crypto::Decrypt(package, Keys().key_id, Keys().encryption_key, Keys().authentication_key);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(package.size()));

  static const double hmac = OpenSslSpeed("-hmac sha256");
  static const double aes = OpenSslSpeed("-evp aes-256-cbc -decrypt");
  if (hmac > 0 && aes > 0) {
    const double bytes = static_cast<double>(package.size());
    const double budget_ms = (bytes / hmac + bytes / aes) * 1e3;
    state.counters["openssl_hmac_MBps"] = hmac / 1e6;
    state.counters["openssl_aes_dec_MBps"] = aes / 1e6;
    state.counters["openssl_sum_ms"] = budget_ms;
  }
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_Hash(benchmark::State& state) {
  const common::Bytes& package = LargestPackage();
  for (auto _ : state) benchmark::DoNotOptimize(Crypto::Hash(package));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(package.size()));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Index(benchmark::State& state) {
  std::vector<release::PackEntry> entries;
  for (int i = 0; i < 65535; ++i) {
    entries.push_back({"base/game/assets/file_" + std::to_string(i) + ".bytes", common::Bytes(16)});
  }
  const common::Bytes pack = release::WritePack(entries);
  for (auto _ : state) benchmark::DoNotOptimize(Crypto::Index(pack, 0, -1));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 65535);
}
BENCHMARK(BM_Index)->Unit(benchmark::kMillisecond);

// The envelope pattern on the largest envelope that is not rejected by size.
void BM_EnvelopeMatch(benchmark::State& state) {
  const std::string envelope = "{\"payload\":\"" + std::string(6291456 - 40, 'A') + "\"}";
  const common::Bytes modulus(384, 0xFF);
  const common::Bytes exponent = {1, 0, 1};
  for (auto _ : state) {
    try {
      SecureReleaseManifest::Parse(envelope, "Android", modulus, exponent);
    } catch (const std::exception&) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(envelope.size()));
}
BENCHMARK(BM_EnvelopeMatch)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace roomshell

BENCHMARK_MAIN();
