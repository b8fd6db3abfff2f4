#include "platform/voice.h"

#include <exception>
#include <random>
#include <utility>
#include <vector>

#include "app/game_application.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/ticks.h"
#include "engine/log.h"
#include "engine/microphone.h"
#include "engine/web_request.h"
#include "platform/data_file_path.h"
#include "platform/voice_codec.h"

namespace roomshell {

namespace {

constexpr const char* kDefaultDevice = "";
constexpr int kMinRecordSamples = Voice::SamplingRate;  // one second

int RandomPart() {
  // Seeded once and then kept, so successive calls continue one sequence. Both bounds are
  // included: 100 to 998.
  static std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<int>(100, 998)(random);
}

// Keeps the name a single path segment under the download prefix: "/",
// "?", "#" and the rest are escaped, and so are the dots of "." and "..",
// which would otherwise step out of the prefix's directory.
std::string EscapeName(const std::string& name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return common::PercentEncode(name);
}

// Runs a transfer on the application host, or says why it cannot.
void StartTransfer(engine::Task task, const char* what) {
  GameApplication* host = GameApplication::Instance();
  if (host == nullptr || host->IsDestroyed()) {
    engine::Log::Warning(std::string("[Voice] no application host to run the ") + what + " on");
    return;
  }
  host->StartCoroutine(std::move(task));
}

// A message never inflates past kMaxInflatedBytes, so no body worth taking
// is longer either.
void Bound(engine::WebRequest& request) {
  request.timeout = Voice::kTransferTimeoutSeconds;
  request.maxBodyBytes = voice_codec::kMaxInflatedBytes;
}

// Releases the request however the task ends.
struct DisposeRequest {
  // Lives in the task's frame, so it also acts on an early co_return or an exception. Code that
  // disposes sooner sets the pointer to null, and the destructor then does nothing.
  std::shared_ptr<engine::WebRequest> request;
  ~DisposeRequest() {
    if (request) request->Dispose();
  }
};

}  // namespace

std::string Voice::FileName(int64_t ticks, int random, const std::string& desk,
                            const std::string& userid) {
  // The random part is added to the ticks, not appended: ticks 1000, random 250, desk "12" and
  // user "7" give "1250127".
  return std::to_string(ticks + random) + desk + userid;
}

void Voice::BeginRecord() {
  engine::Microphone::End(kDefaultDevice);
  _clip = engine::Microphone::Start(kDefaultDevice, false, kMaxRecordSeconds, SamplingRate);
}

bool Voice::EndRecord(const std::string& desk, const std::string& userid, NameCallback callback) {
  // A name the other players could not fetch is refused while the
  // recording still runs, so nothing of it is lost.
  std::string filename = FileName(common::LocalTicksSinceYearOne(), RandomPart(), desk, userid);
  CheckFileName("Voice.EndRecord", filename);
  const int position = engine::Microphone::GetPosition(kDefaultDevice);
  const bool stillRecording = engine::Microphone::IsRecording(kDefaultDevice);
  // Both positions are read before End stops the device. The first serves the minimum-length test,
  // this later one is the sample count used below.
  const int length = engine::Microphone::GetPosition(kDefaultDevice);
  engine::Microphone::End(kDefaultDevice);
  if (!_clip) return false;
  // Less than a second is discarded: the caller gets false and the callback is not called. A
  // recording that has already stopped by itself is not tested.
  if (stillRecording && position < kMinRecordSamples) {
    _clip = nullptr;
    return false;
  }
  GameApplication* host = GameApplication::Instance();
  if (host == nullptr || host->IsDestroyed()) {
    // Nothing can carry the upload: the script hears so from both ends
    // rather than waiting for a name that never comes.
    engine::Log::Warning("[Voice] no application host to run the voice upload on");
    _clip = nullptr;
    NameCallback once = std::move(callback);
    once(std::string());
    return false;
  }

  // Sized to what was recorded, so the unused rest of the kMaxRecordSeconds clip is neither
  // encoded nor cached.
  std::vector<float> samples(static_cast<size_t>(length));
  _clip->GetData(samples, 0);
  common::Bytes block = voice_codec::EncodeSamples(samples);

  auto previous = cacheRecordUrlMap.find(userid);
  const std::string before = previous == cacheRecordUrlMap.end() ? std::string() : previous->second;
  if (before != filename) {
    // One clip is kept per user; without this erase, each new message would leave the former clip
    // in the map with no user pointing to it.
    if (!before.empty()) cacheRecordClipMap.erase(before);
    auto clip = engine::AudioClip::Create(filename, length, 1, SamplingRate);
    clip->SetData(samples, 0);
    // Stored under the name that is sent, so DownLoad of that name plays the message without
    // fetching it.
    cacheRecordClipMap[filename] = std::move(clip);
    cacheRecordUrlMap[userid] = filename;
  }

  _clip = nullptr;
  StartTransfer(UpLoad(std::move(block), std::move(filename), std::move(callback)), "voice upload");
  return true;
}

void Voice::DownLoad(const std::string& url, ClipCallback callback) {
  // The name comes from another player: one that is refused is a failed
  // download, which is logged and does not call back.
  try {
    CheckFileName("Voice.DownLoad", url);
  } catch (const common::ArgumentException& e) {
    engine::Log::Warning(std::string("[Voice] ") + e.what());
    return;
  }
  auto cached = cacheRecordClipMap.find(url);
  if (cached != cacheRecordClipMap.end() && cached->second && !cached->second->IsUnloaded()) {
    std::shared_ptr<engine::AudioClip> clip = cached->second;
    ClipCallback once = std::move(callback);
    once(std::move(clip));
    return;
  }
  StartTransfer(DownloadVoice(url, std::move(callback)), "voice download");
}

void Voice::CrealRecord() {
  if (_clip) {
    _clip->UnloadAudioData();
    _clip = nullptr;
  }
  // Cleared together, since a name left in one map would refer to a clip gone from the other.
  cacheRecordUrlMap.clear();
  cacheRecordClipMap.clear();
}

engine::Task Voice::UpLoad(common::Bytes data, std::string filename, NameCallback callback) {
  if (!VoiceUpload) {
    engine::Log::Warning("[Voice] no upload service is configured; " + filename + " was not sent");
  } else {
    DisposeRequest guard;
    try {
      engine::WebForm form;
      form.AddField("name", filename);
      form.AddBinaryData("post", voice_codec::RawDeflate(data), filename);
      guard.request = engine::WebRequest::Post(*VoiceUpload, std::move(form));
      Bound(*guard.request);
    } catch (const std::exception& e) {
      engine::Log::Warning("[Voice] upload of " + filename + " not sent: " + e.what());
    }
    // Null when the request could not be created; the wait is then skipped and the callback still
    // runs.
    if (guard.request) {
      co_yield guard.request;
      if (guard.request->result() != engine::WebRequest::Result::Success) {
        engine::Log::Warning("[Voice] upload of " + filename +
                             " failed: " + guard.request->error());
      }
      guard.request->Dispose();
      guard.request = nullptr;
    }
  }
  NameCallback once = std::move(callback);
  // The name is handed over even when nothing was sent or the transfer failed; those cases show
  // only in the log.
  once(filename);
}

// Unlike UpLoad, a failure here is logged and ends the task without calling the callback.
engine::Task Voice::DownloadVoice(std::string url, ClipCallback callback) {
  if (!VoiceDownload) {
    engine::Log::Warning("[Voice] no download service is configured; " + url + " was not fetched");
    co_return;
  }
  DisposeRequest guard{engine::WebRequest::Get(*VoiceDownload + EscapeName(url))};
  Bound(*guard.request);
  co_yield guard.request;
  if (guard.request->result() != engine::WebRequest::Result::Success) {
    engine::Log::Warning("[Voice] download of " + url + " failed: " + guard.request->error());
    co_return;
  }
  std::vector<float> samples;
  try {
    // Undoes the upload in reverse order: inflate first, then decode the block into samples. A
    // damaged body raises in either step and is caught below.
    samples = voice_codec::DecodeSamples(voice_codec::RawInflate(guard.request->data()));
  } catch (const std::exception& e) {
    engine::Log::Warning("[Voice] download of " + url + " unreadable: " + e.what());
    co_return;
  }
  // The samples are a separate vector by now, so the request can be released before the clip is
  // built and the callback runs.
  guard.request->Dispose();
  guard.request = nullptr;
  auto clip = engine::AudioClip::Create(url, static_cast<int64_t>(samples.size()), 1, SamplingRate);
  clip->SetData(samples, 0);
  clip->set_name(url);
  ClipCallback once = std::move(callback);
  once(std::move(clip));
}

}  // namespace roomshell
