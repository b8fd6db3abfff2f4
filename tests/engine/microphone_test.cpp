#include "engine/microphone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/audio_clip.h"
#include "engine/game_object.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::Microphone;
using engine::MicrophoneInput;

constexpr const char* kDefault = "";

// Every manual frame is 1/60 s (rounded up to whole nanoseconds), so these
// frame counts land exactly on the sample counts the tests name.
constexpr int64_t kFramesPerSecond = 60;

class MicrophoneTest : public engine_test::EngineTest {
 protected:
  void SetUp() override { Microphone::SetInput(MicrophoneInput::Silence()); }
  void TearDown() override {
    Microphone::End(kDefault);
    Microphone::SetInput(MicrophoneInput::Silence());
  }

  void Seconds(double seconds) { engine().RunFrames(std::llround(seconds * kFramesPerSecond)); }

  static std::vector<float> Samples(const engine::AudioClip& clip, int64_t from, int64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    EXPECT_TRUE(clip.GetData(out, from));
    return out;
  }
};

TEST_F(MicrophoneTest, PositionFollowsRealTimeUntilTheClipIsFullThenStaysThere) {
  Microphone::SetInput(MicrophoneInput::Tone(1000, 0.5));
  auto clip = Microphone::Start(kDefault, false, 2, 8000);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->name(), "Microphone");
  EXPECT_EQ(clip->samples(), 16000);
  EXPECT_EQ(clip->channels(), 1);
  EXPECT_EQ(clip->frequency(), 8000);
  EXPECT_TRUE(Microphone::IsRecording(kDefault));
  EXPECT_EQ(Microphone::GetPosition(kDefault), 0);

  struct Step {
    double seconds;  // to run before the check
    int position;
    bool recording;
  };
  const Step steps[] = {
      {0.5, 4000, true},   {0.5, 8000, true},
      {0.75, 14000, true}, {0.25, 16000, false},  // full: stopped by itself
      {3.0, 16000, false},                        // a late caller still learns how much was heard
  };
  for (const Step& s : steps) {
    Seconds(s.seconds);
    SCOPED_TRACE(s.position);
    EXPECT_EQ(Microphone::GetPosition(kDefault), s.position);
    EXPECT_EQ(Microphone::IsRecording(kDefault), s.recording);
  }
  // Everything heard is in the clip, the last sample included.
  const std::vector<float> tail = Samples(*clip, 15992, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(tail[static_cast<size_t>(i)],
                0.5 * std::sin(2 * std::numbers::pi * (15992 + i) / 8.0), 1e-5)
        << i;
  }

  Microphone::End(kDefault);
  EXPECT_FALSE(Microphone::IsRecording(kDefault));
  EXPECT_EQ(Microphone::GetPosition(kDefault), 0);
  EXPECT_EQ(clip->samples(), 16000);  // the clip keeps what it got
}

TEST_F(MicrophoneTest, ClipHoldsTheInputAtTheRequestedRate) {
  // A ramp, so that every sample of the source is told apart.
  auto ramp = [](int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      s[static_cast<size_t>(i)] = static_cast<float>(i) / static_cast<float>(n);
    return s;
  };
  struct Case {
    std::string name;
    MicrophoneInput input;
    int frequency;
    // Expected samples 0..7 and the value well past the input's end.
    std::vector<float> head;
    float late;
  };
  const double a = 0.25;
  std::vector<float> tone(8);
  for (int k = 0; k < 8; ++k)
    tone[static_cast<size_t>(k)] = static_cast<float>(a * std::sin(std::numbers::pi * k / 2));
  const Case cases[] = {
      {"silence", MicrophoneInput::Silence(), 8000, std::vector<float>(8, 0.0f), 0.0f},
      // 2000 Hz at 8000 samples per second: a quarter cycle per sample.
      {"tone", MicrophoneInput::Tone(2000, a), 8000, tone,
       static_cast<float>(-a)},  // a tone never ends
      // The same rate: the samples themselves; silence after their end.
      {"same rate",
       MicrophoneInput::Recorded(ramp(800), 8000),
       8000,
       {0, 1 / 800.f, 2 / 800.f, 3 / 800.f, 4 / 800.f, 5 / 800.f, 6 / 800.f, 7 / 800.f},
       0.0f},
      // Half the source's rate: each sample between two source samples.
      {"upsampled",
       MicrophoneInput::Recorded(ramp(400), 4000),
       8000,
       {0, 0.5f / 400, 1 / 400.f, 1.5f / 400, 2 / 400.f, 2.5f / 400, 3 / 400.f, 3.5f / 400},
       0.0f},
      // Twice the source's rate: the average of the source samples around.
      {"downsampled",
       MicrophoneInput::Recorded(ramp(1600), 16000),
       8000,
       {0.5f / 1600, 2 / 1600.f, 4 / 1600.f, 6 / 1600.f, 8 / 1600.f, 10 / 1600.f, 12 / 1600.f,
        14 / 1600.f},
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Microphone::SetInput(c.input);
    auto clip = Microphone::Start(kDefault, false, 1, c.frequency);
    Seconds(1);
    ASSERT_EQ(Microphone::GetPosition(kDefault), c.frequency);
    const std::vector<float> head = Samples(*clip, 0, 8);
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(head[i], c.head[i], 1e-6) << i;
    EXPECT_NEAR(Samples(*clip, c.frequency - 1, 1)[0], c.late, 1e-6);
    Microphone::End(kDefault);
  }
}

TEST_F(MicrophoneTest, InputAppliesFromTheNextStart) {
  auto first = Microphone::Start(kDefault, false, 1, 8000);
  Microphone::SetInput(MicrophoneInput::Recorded(std::vector<float>(8000, 0.75f), 8000));
  Seconds(0.5);
  EXPECT_EQ(Samples(*first, 0, 1)[0], 0.0f);  // still the silence it began with
  auto second = Microphone::Start(kDefault, false, 1, 8000);
  EXPECT_NE(second, first);
  EXPECT_EQ(Microphone::GetPosition(kDefault), 0);  // a new recording starts over
  Seconds(0.5);
  EXPECT_EQ(Microphone::GetPosition(kDefault), 4000);
  EXPECT_EQ(Samples(*second, 3999, 1)[0], 0.75f);
  // The first recording ended at the restart: it got no more samples.
  EXPECT_EQ(Samples(*first, 3999, 1)[0], 0.0f);
}

TEST_F(MicrophoneTest, LoopingClipWrapsAroundOverwritingItsOldestSamples) {
  std::vector<float> source(3 * 100);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i) / 1000;
  Microphone::SetInput(MicrophoneInput::Recorded(source, 100));
  auto clip = Microphone::Start(kDefault, true, 1, 100);
  Seconds(1.5);
  EXPECT_TRUE(Microphone::IsRecording(kDefault));
  EXPECT_EQ(Microphone::GetPosition(kDefault), 50);
  // Samples 100..149 overwrote the first half; 50..99 are still there.
  EXPECT_FLOAT_EQ(Samples(*clip, 0, 1)[0], 0.100f);
  EXPECT_FLOAT_EQ(Samples(*clip, 49, 1)[0], 0.149f);
  EXPECT_FLOAT_EQ(Samples(*clip, 50, 1)[0], 0.050f);
  // Only the latest second stays.
  Seconds(1.25);
  EXPECT_EQ(Microphone::GetPosition(kDefault), 75);
  EXPECT_FLOAT_EQ(Samples(*clip, 74, 1)[0], 0.274f);
  EXPECT_FLOAT_EQ(Samples(*clip, 75, 1)[0], 0.175f);
}

TEST_F(MicrophoneTest, ArgumentsAreChecked) {
  EXPECT_THROW(Microphone::Start(kDefault, false, 0, 8000), common::ArgumentOutOfRangeException);
  EXPECT_THROW(Microphone::Start(kDefault, false, Microphone::kMaxLengthSec + 1, 8000),
               common::ArgumentOutOfRangeException);
  EXPECT_THROW(Microphone::Start(kDefault, false, 1, 0), common::ArgumentOutOfRangeException);
  EXPECT_THROW(Microphone::Start(kDefault, false, 1, engine::AudioClip::kMaxFrequency + 1),
               common::ArgumentOutOfRangeException);
  EXPECT_THROW(Microphone::Start("Headset", false, 1, 8000), common::ArgumentException);
  EXPECT_THROW(Microphone::IsRecording("Headset"), common::ArgumentException);
  EXPECT_THROW(MicrophoneInput::Recorded({0.5f}, 0), common::ArgumentOutOfRangeException);
  EXPECT_FALSE(Microphone::IsRecording(kDefault));

  // The default device answers to its own name as well.
  ASSERT_EQ(Microphone::devices(), std::vector<std::string>{Microphone::kDeviceName});
  Microphone::Start(Microphone::kDeviceName, false, 1, 8000);
  EXPECT_TRUE(Microphone::IsRecording(kDefault));
  Microphone::End(kDefault);  // ending twice is harmless
  Microphone::End(Microphone::kDeviceName);
  EXPECT_FALSE(Microphone::IsRecording(Microphone::kDeviceName));
}

TEST_F(MicrophoneTest, RecordingBelongsToItsEngineAndScene) {
  Microphone::Start(kDefault, false, 5, 8000);
  Seconds(1);
  ASSERT_TRUE(Microphone::IsRecording(kDefault));

  // Its pump goes with the scene object that carries it.
  engine::GameObject::Destroy(engine::GameObject::Find("Microphone"));
  engine().Step();
  EXPECT_FALSE(Microphone::IsRecording(kDefault));
  EXPECT_EQ(Microphone::GetPosition(kDefault), 0);

  // A recording left by an earlier engine is not this engine's.
  Microphone::Start(kDefault, false, 5, 8000);
  Seconds(1);
  Restart();
  EXPECT_FALSE(Microphone::IsRecording(kDefault));
  EXPECT_EQ(Microphone::GetPosition(kDefault), 0);
  // And the new engine records from its own start.
  Microphone::Start(kDefault, false, 5, 8000);
  Seconds(0.25);
  EXPECT_EQ(Microphone::GetPosition(kDefault), 2000);
}

TEST_F(MicrophoneTest, WithoutAnEngineThereIsNoRecording) {
  engine_.reset();
  EXPECT_THROW(Microphone::Start(kDefault, false, 1, 8000), common::InvalidOperationException);
  EXPECT_FALSE(Microphone::IsRecording(kDefault));
  EXPECT_EQ(Microphone::GetPosition(kDefault), 0);
  Restart();
}

}  // namespace
