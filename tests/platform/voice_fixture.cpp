/*
 * Builds the world the voice tests run in and takes it down again: a voice service on loopback,
 * the static Voice URLs pointed at it, and a scene object carrying the application host and its
 * audio sources. The helpers start work that finishes later. Record and DownLoad return at once,
 * and their callbacks fill names_ or the vector a Fetch shares while RunUntil steps the engine.
 * Log lines gather in log_ under log_mutex_, so a test can wait for a logged failure as well as
 * for an answer.
 */
#include "tests/platform/voice_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "app/host_collaborators.h"
#include "common/atomic_file.h"
#include "engine/audio_source.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/microphone.h"
#include "host/device_profile.h"
#include "host/microphone_input.h"
#include "platform/voice.h"
#include "tests/support/media_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/stepping.h"

namespace roomshell {

namespace voice_test {

// Channel c runs c radians ahead of channel 0. The result holds frames times channels floats: 3 s
// at 22050 Hz in stereo gives 66150 frames and 132300 values.
std::vector<float> Sine(double seconds, int rate, int channels, double hz, double amplitude) {
  const auto frames = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate + c;
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<float>(amplitude * std::sin(phase));
    }
  }
  return out;
}

void VoiceTest::SetUp() {
  // Subscribed first, so lines logged during the rest of the set-up are gathered too.
  log_id_ =
      engine::Log::Subscribe([this](const std::string& text, const std::string&, engine::LogType) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.push_back(text);
      });
  test_support::ResetProcessState();
  // Voice keeps its recordings in static state that outlives a test, so what an earlier test left
  // is dropped here.
  Voice::CrealRecord();
  engine::Microphone::SetInput(engine::MicrophoneInput::Silence());

  voice_dir_ = dir_.path() / "voice";
  // Port 0 lets the system pick a free port, so the URLs are read after start().
  service_ = std::make_unique<room_server::VoiceService>(voice_dir_, "127.0.0.1", 0);
  service_->start();
  Voice::VoiceUpload = service_->uploadUrl();
  Voice::VoiceDownload = service_->downloadPrefix();

  auto host = engine::GameObject::Create("GameApplication");
  GameApplication::SceneSettings settings;
  settings.musicSource = host->AddComponent<engine::AudioSource>();
  settings.voiceSource = host->AddComponent<engine::AudioSource>();
  app_ = host->AddComponent<GameApplication>(settings);
  engine().Step();  // Start
}

void VoiceTest::TearDown() {
  Voice::CrealRecord();
  Voice::VoiceUpload.reset();
  Voice::VoiceDownload.reset();
  engine::Microphone::End("");
  engine::Microphone::SetInput(engine::MicrophoneInput::Silence());
  app_.reset();
  engine_.reset();  // ends the transfers before the service goes
  service_.reset();
  test_support::ResetProcessState();
  // The subscriber captures this fixture and has to go before it does. Being last, it still
  // gathers what the teardown logs.
  engine::Log::Unsubscribe(log_id_);
}

// Writes to one fixed path, so a second call replaces the first file before the profile is
// installed again.
void VoiceTest::HearWav(const std::vector<float>& samples, int channels, int rate, int bits) {
  const std::filesystem::path file = dir_.path() / "microphone.wav";
  common::Bytes wav = store_test::Wav(samples, channels, rate, bits);
  common::AtomicReplace(file,
                        std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  host::MicrophoneProfile profile;
  profile.source = host::MicrophoneProfile::Source::WavFile;
  profile.file = file;
  host::InstallMicrophone(profile);
}

void VoiceTest::HearTone(double hz, double amplitude) {
  host::MicrophoneProfile profile;
  profile.source = host::MicrophoneProfile::Source::Tone;
  profile.frequency = hz;
  profile.amplitude = amplitude;
  host::InstallMicrophone(profile);
}

// The result is EndRecord's own: true when the recording was taken for sending, not when it
// arrived. The upload is still under way on return, so wait for names_ to grow before looking at
// Stored().
bool VoiceTest::Record(int64_t frames, const std::string& desk, const std::string& user) {
  Voice::BeginRecord();
  engine().RunFrames(frames);
  return Voice::EndRecord(desk, user,
                          [this](std::string name) { names_.push_back(std::move(name)); });
}

bool VoiceTest::RunUntil(const std::function<bool()>& pred) {
  return test_support::StepUntil(engine(), pred, {.frames = kMaxFrames});
}

bool VoiceTest::RunUntilLogged(const std::string& fragment) {
  return RunUntil([&] { return Logged(fragment); });
}

// Takes log_mutex_ itself. The mutex is not recursive, so a caller that already holds it would
// deadlock.
bool VoiceTest::Logged(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
    return line.find(fragment) != std::string::npos;
  });
}

VoiceTest::Fetch VoiceTest::DownLoad(const std::string& name) {
  Fetch fetch;
  fetch.clips = std::make_shared<std::vector<std::shared_ptr<engine::AudioClip>>>();
  // The callback holds its own reference to the vector, so an answer that comes after the Fetch is
  // gone still has somewhere to land.
  Voice::DownLoad(name, [clips = fetch.clips](std::shared_ptr<engine::AudioClip> clip) {
    clips->push_back(std::move(clip));
  });
  // No frame has run since the call, so a clip that is here already was delivered inside DownLoad.
  fetch.at_once = !fetch.clips->empty();
  return fetch;
}

std::vector<std::string> VoiceTest::Stored() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(voice_dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting makes comparisons with a fixed list stable.
  std::sort(names.begin(), names.end());
  return names;
}

common::Bytes VoiceTest::StoredBody(const std::string& name) const {
  const std::string text = common::ReadFile(voice_dir_ / name);
  return common::Bytes(text.begin(), text.end());
}

// Puts a body straight into the service's directory, past the upload, so tests can serve bytes
// that no recording would produce.
void VoiceTest::Store(const std::string& name, const common::Bytes& body) const {
  common::AtomicReplace(voice_dir_ / name,
                        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string RefusingUrl(const std::string& path) {
  // A port the system just handed out and that is closed again at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The port stays zero, so bind picks one and getsockname reads it back. The socket never
  // listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

common::Bytes Inflate(const common::Bytes& raw) {
  z_stream zs{};
  // Negative window bits mean raw DEFLATE: no zlib header and no checksum.
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  common::Bytes out;
  uint8_t buffer[4096];
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  int rc = Z_OK;
  // A full buffer keeps the loop going: 16000 bytes take at least four rounds of 4096. Input that
  // stops early makes inflate return an error code, which ends the loop and throws below instead
  // of passing off a part as the whole.
  while (rc == Z_OK) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a complete raw DEFLATE stream");
  return out;
}

std::vector<float> SamplesOf(const engine::AudioClip& clip) { return clip.data(); }

}  // namespace voice_test

}  // namespace roomshell
