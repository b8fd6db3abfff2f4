// The verification a package passes before the store registers it, shared
// by every package source (resources/package_source.h).
#include <exception>
#include <filesystem>
#include <system_error>

#include "resources/package_reader.h"
#include "resources/package_source.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_key_material.h"

namespace roomshell {

namespace package_check {

namespace {

// Below this size hashing on a second thread costs more than it saves.
constexpr size_t kParallelHashThreshold = 1 << 20;

const StoreRegistry kNothingRegistered;

}  // namespace

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

PackageBuffer Decode(const StoreModule& module, std::span<const uint8_t> bytes,
                     std::future<std::string> digest, std::future<Tag> tag) {
  if (bytes.size() != static_cast<size_t>(module.Size))
    throw common::InvalidDataException("Encrypted package digest rejected");
  // The digest and the tag each cover the whole package; computing them at
  // once (or both while reading) halves the wait for a large one. The digest
  // still decides first.
  if (!digest.valid() && bytes.size() >= kParallelHashThreshold)
    digest = std::async(std::launch::async, [bytes] { return SecureReleaseCrypto::Hash(bytes); });
  PackageBuffer plain;
  std::exception_ptr decrypt_error;
  try {
    auto computed_tag = [&tag, bytes] {
      if (tag.valid()) return tag.get();
      return HmacSha256Stream::Of(SecureReleaseKeyMaterial::AuthenticationKey(),
                                  bytes.first(bytes.size() - 32));
    };
    // Made on the decryption's helper thread for a large package, while the
    // tag is computed here.
    auto room = [&plain](size_t capacity) {
      plain = PackageBuffer(capacity);
      plain.Prefault();
      return plain.writable();
    };
    const size_t length = SecureReleaseCrypto::DecryptWithTagInto(
        bytes, SecureReleaseKeyMaterial::KeyId, SecureReleaseKeyMaterial::EncryptionKey(),
        computed_tag, room);
    plain.Truncate(length);
  } catch (...) {
    decrypt_error = std::current_exception();
  }
  std::string hash = digest.valid() ? digest.get() : SecureReleaseCrypto::Hash(bytes);
  if (hash != module.Sha256)
    throw common::InvalidDataException("Encrypted package digest rejected");
  if (decrypt_error) std::rethrow_exception(decrypt_error);
  return plain;
}

ModuleTable IndexTable(std::span<const uint8_t> plaintext) {
  ModuleTable table;
  table.entries = SecureReleaseCrypto::Index(plaintext, 0, -1);
  for (const SecureReleaseCrypto::Entry& entry : table.entries) {
    if (entry.Name != "lua_pack") continue;
    try {
      table.lua = SecureReleaseCrypto::Index(plaintext, entry.Offset, entry.Length);
    } catch (const std::exception& e) {
      table.lua_error = e.what();
    }
  }
  return table;
}

void Prepare(const StoreModule& module, DecodedPackage& decoded) {
  if (!decoded.plaintext) return;
  // The table goes with this frame, so that a large one is freed here and
  // not on the main thread; a plan made again there indexes again.
  ModuleTable table;
  try {
    table = IndexTable(decoded.plaintext->span());
  } catch (const std::exception& e) {
    decoded.error = e.what();
    decoded.plaintext.reset();
    return;
  }
  try {
    decoded.planned = std::make_shared<const StoreRegistry>(store_rules::WithModule(
        decoded.base ? *decoded.base : kNothingRegistered, module.Path, table));
  } catch (const std::exception& e) {
    decoded.plan_error = e.what();
  }
}

FetchedPackage ReadAndPrepare(const StoreModule& module, const std::string& file,
                              std::shared_ptr<const StoreRegistry> base) {
  FetchedPackage fetched;
  auto decode = [&module](std::span<const uint8_t> bytes, std::future<std::string> digest,
                          std::future<PackageReader::Tag> tag) {
    return Decode(module, bytes, std::move(digest), std::move(tag));
  };
  try {
    if (std::optional<PackageReader::Result> read =
            PackageReader::Read(file, module.Size, decode)) {
      fetched.readable = true;
      fetched.decoded.plaintext = std::move(read->plaintext);
      if (read->error) {
        try {
          std::rethrow_exception(read->error);
        } catch (const std::exception& e) {
          fetched.decoded.error = e.what();
        }
      }
      fetched.decoded.base = std::move(base);
      Prepare(module, fetched.decoded);
    }
  } catch (const std::exception&) {
    fetched.readable = false;
  }
  return fetched;
}

void StoreOnWorker(DecodedPackage& decoded, const std::function<void()>& store) {
  if (!decoded.plaintext || decoded.plan_error) return;
  try {
    store();
    decoded.stored = true;
  } catch (const std::exception& e) {
    decoded.store_error = e.what();
  }
}

}  // namespace package_check

}  // namespace roomshell
