/*
 * Keeps no index in memory: every call works from the files in one flat folder, so the cache
 * carries over a restart. TryLoad touches the file it reads, and that touch is what turns
 * Cleanup's sort by write time into eviction by last use. Save stores a picture first and trims
 * afterwards, so the newcomer is counted too.
 */
#include "platform/image_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "engine/paths.h"
#include "engine/texture.h"
#include "platform/data_file_path.h"

namespace roomshell {

namespace fs = std::filesystem;

std::string ImageCache::Dir() {
  std::string dir = (fs::path(engine::Paths::persistentDataPath()) / "imgcache").string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string ImageCache::FileName(const std::string& url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(url.data(), url.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw common::InvalidOperationException("MD5 unavailable");
  // An MD5 digest is 16 bytes, so the name has 32 characters from 0-9 and a-f. Slashes and other
  // characters of the URL therefore never reach the file name check.
  return common::HexLower(std::span<const uint8_t>(digest, length));
}

std::shared_ptr<engine::Texture> ImageCache::TryLoad(const std::optional<std::string>& url) {
  if (!url || url->empty()) return nullptr;
  try {
    fs::path file = FileUnder("ImageCache.TryLoad", Dir(), FileName(*url));
    if (!fs::exists(file)) return nullptr;
    std::string bytes = common::ReadFile(file);
    auto texture = std::make_shared<engine::Texture>(2, 2);
    if (!texture->LoadImage(common::AsBytes(bytes))) {
      texture->Destroy();
      return nullptr;
    }
    std::error_code ec;
    // Best effort: if the touch fails, the picture is still returned and merely looks older to
    // Cleanup.
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
    return texture;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void ImageCache::Save(const std::optional<std::string>& url, const engine::Texture* tex) {
  if (!url || url->empty() || tex == nullptr) return;
  try {
    common::Bytes jpeg = tex->EncodeToJPG(kQuality);
    // Writing an empty result would replace a usable file with one that cannot be decoded.
    if (jpeg.empty()) return;
    common::AtomicReplace(FileUnder("ImageCache.Save", Dir(), FileName(*url)),
                          std::as_bytes(std::span(jpeg)));
    Cleanup();
  } catch (const std::exception&) {
  }
}

void ImageCache::Cleanup() {
  try {
    struct Entry {
      fs::path path;
      uintmax_t size;
      fs::file_time_type written;
    };
    std::vector<Entry> files;
    int64_t total = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(Dir())) {
      if (!e.is_regular_file()) continue;
      files.push_back({e.path(), e.file_size(), e.last_write_time()});
      total += static_cast<int64_t>(files.back().size);
    }
    auto count = static_cast<int64_t>(files.size());
    // Both limits must hold; passing either one starts the eviction.
    if (count <= MaxFiles && total <= MaxBytes) return;
    // Names break ties, so equal times still evict in a fixed order.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
      return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    for (const Entry& f : files) {
      // With 502 small files the two oldest go. With few but large files, removal goes on until
      // the bytes fit.
      if (total <= MaxBytes && count <= MaxFiles) break;
      std::error_code ec;
      fs::remove(f.path, ec);
      // Counted as gone even if the removal failed, so the totals are estimates; the next Save
      // counts the folder afresh.
      total -= static_cast<int64_t>(f.size);
      --count;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace roomshell
