/*
 * Checks audio clips by their samples and load state, and the source that plays them by its
 * position and play state. The clip tests create no engine; they write and read samples directly
 * or count calls to a decode callback. The source tests share a fixture that sets up an engine on
 * a manual clock, and they move playback forward with RunFrames at 60 frames a second. Expected
 * positions therefore follow from frame counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "engine/audio_clip.h"
#include "engine/audio_source.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "tests/support/temp_dir.h"

namespace {

// The frequency is also the number of samples, so the clip lasts one second at any positive value.
// At the default 600, one engine frame covers 10 samples.
std::shared_ptr<engine::AudioClip> OneSecondClip(int frequency = 600) {
  return engine::AudioClip::Create("tone", frequency, 1, frequency);
}

TEST(AudioClip, CodeMadeClipHoldsWhatIsWritten) {
  auto clip = engine::AudioClip::Create("c", 4, 2, 8000);
  EXPECT_EQ(clip->samples(), 4);
  EXPECT_DOUBLE_EQ(clip->length(), 4.0 / 8000);
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Loaded);
  std::vector<float> frames{0.5f, -0.5f, 0.25f, -0.25f};
  // The offset counts frames, not floats: frame 3 is the last of four, so 0.5 and -0.5 land in
  // floats 6 and 7. The pair that doesn't fit is dropped and the call still succeeds.
  EXPECT_TRUE(clip->SetData(frames, 3));  // the second frame falls off the end
  // Filled with 9 so that the zeros expected below prove GetData wrote them.
  std::vector<float> out(8, 9.0f);
  EXPECT_TRUE(clip->GetData(out, 0));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 0.5f, -0.5f}));
  std::vector<float> odd(3);
  EXPECT_FALSE(clip->SetData(odd, 0));    // not whole frames
  EXPECT_FALSE(clip->GetData(out, 5));    // offset past the end
  EXPECT_FALSE(clip->UnloadAudioData());  // nothing to load it back from
  // The refused unload must leave all 4 * 2 samples in place.
  EXPECT_EQ(clip->data().size(), 8u);

  EXPECT_THROW(engine::AudioClip::Create("x", -1, 1, 8000), common::ArgumentOutOfRangeException);
  EXPECT_THROW(engine::AudioClip::Create("x", 1, 0, 8000), common::ArgumentOutOfRangeException);
  EXPECT_THROW(engine::AudioClip::Create("x", 1, 9, 8000), common::ArgumentOutOfRangeException);
  EXPECT_THROW(engine::AudioClip::Create("x", 1, 1, 0), common::ArgumentOutOfRangeException);
}

TEST(AudioClip, SourceBackedClipLoadsOnDemandAndUnloads) {
  int decodes = 0;
  // The callback counts its runs, which shows when decoding happens: not at creation, once for two
  // loads in a row, and again after an unload has dropped the samples.
  auto clip = engine::AudioClip::CreateFromSource("wav", 0, 2, 8000, /*preload=*/false, [&] {
    ++decodes;
    return std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f};
  });
  EXPECT_FALSE(clip->preloadAudioData());
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Unloaded);
  EXPECT_EQ(decodes, 0);
  EXPECT_TRUE(clip->LoadAudioData());
  EXPECT_TRUE(clip->LoadAudioData());
  EXPECT_EQ(decodes, 1);
  // Four decoded floats over two channels make two frames, although the clip was created with 0 in
  // the length's place.
  EXPECT_EQ(clip->samples(), 2);
  EXPECT_TRUE(clip->UnloadAudioData());
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Unloaded);
  EXPECT_TRUE(clip->data().empty());
  EXPECT_TRUE(clip->LoadAudioData());
  EXPECT_EQ(decodes, 2);

  auto preloaded = engine::AudioClip::CreateFromSource("p", 1, 1, 8000, /*preload=*/true,
                                                       [] { return std::vector<float>{1.0f}; });
  EXPECT_EQ(preloaded->loadState(), engine::AudioDataLoadState::Loaded);

  // Unlike UnloadAudioData, this is final: a later load is refused even though the callback could
  // still deliver.
  clip->Unload();
  EXPECT_TRUE(clip->IsUnloaded());
  EXPECT_FALSE(clip->LoadAudioData());
}

TEST(AudioClip, FailingSourceLeavesTheClipFailed) {
  bool fail = true;
  // The exception must not escape LoadAudioData; it turns into a false result and the Failed
  // state. The flag is captured by reference so that the test can mend the source later.
  auto clip = engine::AudioClip::CreateFromSource("bad", 0, 2, 8000, false, [&] {
    if (fail) throw std::runtime_error("truncated");
    return std::vector<float>{0, 0};
  });
  EXPECT_FALSE(clip->LoadAudioData());
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Failed);
  fail = false;
  // Failed is not a final state: the next load asks the source again.
  EXPECT_TRUE(clip->LoadAudioData());

  // Three floats can't be split into two-channel frames, so the load fails without an exception
  // from the source.
  auto ragged = engine::AudioClip::CreateFromSource("ragged", 0, 2, 8000, false, [] {
    return std::vector<float>{0, 0, 0};
  });
  EXPECT_FALSE(ragged->LoadAudioData());
  EXPECT_EQ(ragged->loadState(), engine::AudioDataLoadState::Failed);
}

class AudioSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = engine_test::MakeTempDir("roomshell-audio-");
    engine::EngineOptions options;
    options.persistent_data_path = dir_ / "data";
    options.installed_data_path = dir_ / "installed";
    options.manual_clock = true;
    engine_ = std::make_unique<engine::Engine>(options);
    source_ = engine::GameObject::Create("speaker")->AddComponent<engine::AudioSource>();
  }
  void TearDown() override {
    // The reverse of SetUp: the source is released before the engine, and the directory is removed
    // last because the engine's data paths lie inside it.
    source_.reset();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<engine::AudioSource> source_;
};

TEST_F(AudioSourceTest, PlaysInEngineTimePausesAndResumesWhereItWas) {
  source_->set_clip(OneSecondClip());
  source_->Play();
  engine_->RunFrames(30);  // half a second at 60 frames per second
  EXPECT_TRUE(source_->isPlaying());
  // The tolerance is smaller than one frame (1/60 s, about 0.017), so being a whole frame off
  // fails.
  EXPECT_NEAR(source_->time(), 0.5, 0.01);

  source_->Pause();
  engine_->RunFrames(30);
  EXPECT_FALSE(source_->isPlaying());
  EXPECT_TRUE(source_->isPaused());
  EXPECT_NEAR(source_->time(), 0.5, 0.01);

  source_->Play();  // from a pause: resumes
  engine_->RunFrames(6);
  EXPECT_NEAR(source_->time(), 0.6, 0.01);

  // 0.6 s plus 60 frames would be 1.6 s, beyond the one-second clip.
  engine_->RunFrames(60);  // past the end: stops and rewinds
  EXPECT_FALSE(source_->isPlaying());
  EXPECT_EQ(source_->timeSamples(), 0);

  source_->set_loop(true);
  source_->Play();
  // 66 frames are 1.1 s, so a looping clip has wrapped once and stands at 0.1 s.
  engine_->RunFrames(66);
  EXPECT_TRUE(source_->isPlaying());
  EXPECT_NEAR(source_->time(), 0.1, 0.01);

  source_->Stop();
  EXPECT_FALSE(source_->isPlaying());
  EXPECT_EQ(source_->timeSamples(), 0);
}

TEST_F(AudioSourceTest, ChangingTheClipStopsAndVolumeStaysInRange) {
  source_->set_clip(OneSecondClip());
  source_->Play();
  // No frame has run since Play, so the stop comes from the assignment and not from reaching the
  // end.
  source_->set_clip(OneSecondClip());
  EXPECT_FALSE(source_->isPlaying());
  source_->set_volume(1.5f);
  EXPECT_EQ(source_->volume(), 1.0f);
  source_->set_volume(-1);
  EXPECT_EQ(source_->volume(), 0.0f);

  source_->set_clip(nullptr);
  source_->Play();
  EXPECT_FALSE(source_->isPlaying());
}

TEST_F(AudioSourceTest, OneShotsPlayAlongsideAndEnd) {
  source_->set_clip(OneSecondClip());
  source_->Play();
  // 60 samples at 600 a second last 0.1 s, or 6 frames; the 7 frames run below leave one to spare
  // for rounding.
  source_->PlayOneShot(engine::AudioClip::Create("blip", 60, 1, 600), 0.5f);
  source_->PlayOneShot(OneSecondClip(), 1.0f);
  ASSERT_EQ(source_->oneShots().size(), 2u);
  EXPECT_EQ(source_->oneShots()[0].volumeScale, 0.5f);
  engine_->RunFrames(7);  // the blip's 0.1 s are over
  EXPECT_EQ(source_->oneShots().size(), 1u);
  EXPECT_TRUE(source_->isPlaying());  // the main clip is untouched

  source_->Pause();
  // 120 frames are 2 s, enough to finish the remaining one-second shot if pausing held only the
  // main clip.
  engine_->RunFrames(120);
  EXPECT_EQ(source_->oneShots().size(), 1u);  // held while paused
  source_->Stop();
  EXPECT_TRUE(source_->oneShots().empty());
}

TEST_F(AudioSourceTest, PlayLoadsDeferredAudioData) {
  auto clip = engine::AudioClip::CreateFromSource("lazy", 0, 1, 600, false,
                                                  [] { return std::vector<float>(600, 0.0f); });
  source_->set_clip(clip);
  // Play does the loading itself, so no LoadAudioData call or engine frame is needed before the
  // clip counts as playing.
  source_->Play();
  EXPECT_TRUE(source_->isPlaying());
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Loaded);
}

}  // namespace
