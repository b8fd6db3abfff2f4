// ImageCache: pictures fetched by URL (avatars and the like) kept on disk
// so that Lua can show them again without a download.
//
// A URL's file is D/imgcache/<MD5 of the URL's UTF-8 bytes, 32 lower-case
// hex digits>, D being the persistent data directory; it holds JPEG data
// (quality 85) and its last-write time (UTC) is its last use: TryLoad of a
// cached picture refreshes it. After every Save the cache is cut back to at
// most MaxFiles files and MaxBytes bytes, least recently used first.
//
// Every failure is silent: TryLoad gives none (an undecodable file stays on
// disk), Save does nothing. Static; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace engine {
class Texture;
}

namespace roomshell {

class ImageCache {
 public:
  static constexpr int MaxFiles = 500;
  static constexpr int64_t MaxBytes = 52428800;
  static constexpr int kQuality = 85;

  static std::shared_ptr<engine::Texture> TryLoad(const std::optional<std::string>& url);
  static void Save(const std::optional<std::string>& url, const engine::Texture* tex);

  // The cache directory, created if missing (a failure is ignored).
  static std::string Dir();
  static std::string FileName(const std::string& url);

 private:
  static void Cleanup();
};

}  // namespace roomshell
