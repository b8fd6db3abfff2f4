// VoiceServiceUrls: the voice message service addresses of the adopted
// release ("voice_upload_url" and "voice_download_url" of its init JSON),
// published by the secure bootstrap before the game starts and read by the
// voice messages service. None when the release names no such address (or
// names it with a value that is not a string). Main thread only.
#pragma once

#include <optional>
#include <string>

namespace roomshell {

struct VoiceServiceUrls {
  static inline std::optional<std::string> VoiceUpload;
  static inline std::optional<std::string> VoiceDownload;
};

}  // namespace roomshell
