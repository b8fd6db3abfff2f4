// Voice: short voice messages between the players of a table.
//
// The game's scripts start a recording (BeginRecord), stop it for a table
// and a user (EndRecord), hand the returned file name to the other players
// through the game server, and ask for a message by that name to play it
// (DownLoad). A recording is sent to the upload service as a multipart POST
// ("name": the file name; "post": the message, with the file name as its
// file name); a message is fetched by GET of the download prefix followed by
// the file name. The wire form is voice_codec.h's: 16-bit PCM at
// SamplingRate, raw DEFLATE.
//
// Promises:
// - EndRecord is false, sends nothing and never calls back for a recording
//   shorter than one second that was still running, and when no recording
//   was begun (or it was dropped by CrealRecord). Without an application
//   host to carry the upload it is false, sends nothing and calls back at
//   once with an empty file name. Otherwise it is true and the callback
//   receives the file name once the upload is over, whether or not the
//   upload succeeded.
// - The latest own recording of each user id stays in memory: DownLoad of
//   its file name calls back at once, without a request. A later recording
//   of the same user replaces it; CrealRecord forgets them all. Downloaded
//   messages are not kept.
// - A download that fails (transport, HTTP status, a body that does not
//   inflate) calls nothing; its callback is released all the same.
// - Callbacks are released after their one call (or when their transfer
//   ends without one). Transfers are stepped tasks of the application host
//   (GameApplication::Instance()); without one nothing is sent.
// - Each transfer is bounded: kTransferTimeoutSeconds in all besides the
//   engine's no-progress rule, and a response body of at most
//   voice_codec::kMaxInflatedBytes (a longer download fails at the bound,
//   with nothing kept, and calls nothing).
// - File names follow the rule of data_file_path.h for names that are no
//   path (CheckFileName): EndRecord of a desk and user that would make a
//   refused name raises ArgumentException naming the call and sends nothing
//   (a recording in progress goes on); DownLoad of a refused name (which
//   comes from another player) is a failed download: a warning, no request
//   and no callback.
// - The file name travels inside the download URL percent-encoded: letters,
//   digits and "-._~" stand as they are, any other byte is escaped (and the
//   dots of a name that is "." or ".."), so a name can only ever select a
//   file under the download prefix.
//
// RegisterVoiceScriptApi (voice_script_api.h) makes CrealRecord the
// application host's way to cancel voice recording, so a game restart drops
// the recording and the caches.
//
// The service addresses are the release's (VoiceServiceUrls, published by
// the secure bootstrap); Lua may change them. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/encoding.h"
#include "engine/audio_clip.h"
#include "engine/task.h"
#include "platform/callback.h"
#include "platform/voice_service_urls.h"

namespace roomshell {

class Voice {
 public:
  // Samples per second of recording and playback, one channel.
  static constexpr int SamplingRate = 8000;
  // A recording stops by itself after this long.
  static constexpr int kMaxRecordSeconds = 20;
  // The whole of one upload or download, far beyond what a message of
  // kMaxRecordSeconds needs.
  static constexpr int kTransferTimeoutSeconds = 60;

  // The upload service's URL and the download service's URL prefix; none
  // until the release (or Lua) sets them.
  static inline std::optional<std::string>& VoiceUpload = VoiceServiceUrls::VoiceUpload;
  static inline std::optional<std::string>& VoiceDownload = VoiceServiceUrls::VoiceDownload;

  using NameCallback = Callback<std::string>;
  using ClipCallback = Callback<std::shared_ptr<engine::AudioClip>>;

  static void BeginRecord();
  static bool EndRecord(const std::string& desk, const std::string& userid, NameCallback callback);
  // `url` is a message's file name.
  static void DownLoad(const std::string& url, ClipCallback callback);
  // Drops the recording in progress and both caches.
  static void CrealRecord();

  // The transfers, run as stepped tasks on the application host.
  static engine::Task UpLoad(common::Bytes data, std::string filename, NameCallback callback);
  static engine::Task DownloadVoice(std::string url, ClipCallback callback);

  // A message's file name: the decimal sum of `ticks` (local time, 100-ns
  // ticks since year 1) and `random` (100..998), then desk, then userid.
  static std::string FileName(int64_t ticks, int random, const std::string& desk,
                              const std::string& userid);

 private:
  static inline std::shared_ptr<engine::AudioClip> _clip;
  // user id -> file name of that user's latest own recording
  static inline std::map<std::string, std::string> cacheRecordUrlMap;
  // file name -> clip of a cached own recording
  static inline std::map<std::string, std::shared_ptr<engine::AudioClip>> cacheRecordClipMap;
};

}  // namespace roomshell
