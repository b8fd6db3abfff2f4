// Voice messages against the reference voice service on loopback: a
// manual-clock engine with the application host on its scene object (the
// transfers run on it), the service keeping its messages in a temporary
// directory, and the microphone hearing WAV files written by the test and
// installed through the device profile, as on the simulated phone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/game_application.h"
#include "common/encoding.h"
#include "engine/audio_clip.h"
#include "tests/support/engine_fixture.h"
#include "tools/server/voice_service.h"

namespace roomshell {

namespace voice_test {

// Frames that bound every wait for the loopback service (each frame with a
// transfer in flight also waits a little wall time for it).
constexpr int64_t kMaxFrames = 20'000;

// `seconds` of a sine at `hz` and `amplitude`, `channels` interleaved
// (the channels differ, so a mix-down shows).
std::vector<float> Sine(double seconds, int rate, int channels, double hz, double amplitude);

class VoiceTest : public engine_test::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The microphone hears this WAV file from the next recording on.
  void HearWav(const std::vector<float>& samples, int channels, int rate, int bits = 16);
  void HearTone(double hz, double amplitude);

  // Records `frames` frames (1/60 s each) and ends the recording for `desk`
  // and `user`; the file names called back land in names_.
  bool Record(int64_t frames, const std::string& desk, const std::string& user);
  // Steps until `pred` holds; false when the bound ran out.
  bool RunUntil(const std::function<bool()>& pred);
  // Steps until a line containing `fragment` was logged.
  bool RunUntilLogged(const std::string& fragment);

  // What Voice::DownLoad gave: whether the answer came before DownLoad
  // returned (so no request was made), and the clips called back so far.
  struct Fetch {
    bool at_once = false;
    std::shared_ptr<std::vector<std::shared_ptr<engine::AudioClip>>> clips;
    size_t count() const { return clips->size(); }
  };
  Fetch DownLoad(const std::string& name);

  // The messages the service holds, by name.
  std::vector<std::string> Stored() const;
  common::Bytes StoredBody(const std::string& name) const;
  void Store(const std::string& name, const common::Bytes& body) const;

  bool Logged(const std::string& fragment) const;

  std::filesystem::path voice_dir_;
  std::unique_ptr<room_server::VoiceService> service_;
  std::shared_ptr<GameApplication> app_;
  std::vector<std::string> names_;  // file names the uploads called back
  mutable std::mutex log_mutex_;    // any thread may log
  std::vector<std::string> log_;
  int log_id_ = 0;
};

// A loopback URL of a port nobody listens on.
std::string RefusingUrl(const std::string& path);

// Inflates raw DEFLATE with zlib directly, independent of the client's codec.
common::Bytes Inflate(const common::Bytes& raw);
// Samples of a clip.
std::vector<float> SamplesOf(const engine::AudioClip& clip);

}  // namespace voice_test

}  // namespace roomshell
