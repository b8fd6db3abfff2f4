// The profiler on a clock the test moves: a phase's own time is its time
// less its inner phases', a step leads the stacks while it lasts, samples
// keep their stacks, nothing is kept while it does not record, and the
// speedscope file names every stack through its frame table.
#include "engine/profiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "engine/engine.h"
#include "tests/support/temp_dir.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Scoped phase and step objects open and close while Spend moves the clock by hand, so every
// expected duration is exact. Stop ends the recording and returns a profile that maps each stack,
// its names joined by semicolons, to milliseconds. The last test needs no recording: it fills a
// profile by hand and rebuilds its maps from the exported JSON.
class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profiler reads now_ through this lambda, so it must be stopped before the fixture goes;
    // TearDown sees to that. Tests that stop it themselves make that a second Stop.
    Profiler::Start([this] { return now_; });
  }
  void TearDown() override { Profiler::Stop(); }
  void Spend(Profiler::Clock::duration d) { now_ += d; }

  Profiler::Clock::time_point now_{};
};

TEST_F(ProfilerTest, PhasesKeepTheirOwnTimeAndStepsLeadTheStacks) {
  {
    // The frame stays open for 10 ms: 1 of its own, 5 in drawing and 4 in tasks. Only the 1 ms is
    // booked under "frame".
    ProfilePhase frame(ProfilePhase::kFrame);
    Spend(1ms);
    {
      ProfilePhase drawing(ProfilePhase::kDrawing);
      Spend(3ms);
      {
        // Drawing lasts 5 ms in all; these 2 go to the layout stack and leave 3 for drawing
        // itself.
        ProfilePhase layout(ProfilePhase::kLayout);
        Spend(2ms);
      }
    }
    {
      // The step opens inside the frame yet stands before it in the stack, so start-up work gets
      // stacks apart from those of ordinary frames.
      ProfileStep step("start-up: channel manifest");
      ProfilePhase tasks(ProfilePhase::kTasks);
      EXPECT_EQ(Profiler::OpenStack(), "start-up: channel manifest;frame;tasks");
      Spend(4ms);
    }
    EXPECT_EQ(Profiler::OpenStack(), "frame");
    // OpenStack is just "frame" here, so both samples have the same stack and their weights add up
    // to 8.
    Profiler::AddSample(Profiler::OpenStack() + ";Main.lua:Update;game/app.lua:spin", 7);
    Profiler::AddSample("frame;Main.lua:Update;game/app.lua:spin", 1);
  }
  // Open when the recording stops: counted up to then.
  ProfilePhase waiting(ProfilePhase::kWaiting);
  Spend(5ms);
  // The waiting phase is still in scope, so its destructor runs only after the recording has
  // ended.
  const Profile profile = Profiler::Stop();
  const std::map<std::string, double> phases = {
      {"frame", 1},
      {"frame;drawing", 3},
      {"frame;drawing;layout", 2},
      {"start-up: channel manifest;frame;tasks", 4},
      {"waiting for the next frame", 5},
  };
  EXPECT_EQ(profile.phases, phases);
  EXPECT_EQ(profile.samples,
            (std::map<std::string, double>{{"frame;Main.lua:Update;game/app.lua:spin", 8}}));
}

TEST_F(ProfilerTest, NothingIsKeptWhileItDoesNotRecord) {
  // SetUp has already started a recording, so it is stopped first to get the idle state.
  Profiler::Stop();
  {
    ProfilePhase frame(ProfilePhase::kFrame);
    ProfileStep step("start-up: factory manifest");
    Spend(1ms);
    EXPECT_EQ(Profiler::OpenStack(), "");
    Profiler::AddSample("frame", 1);
  }
  // A fresh recording that is stopped at once would show anything the idle period had left behind.
  Profiler::Start([this] { return now_; });
  const Profile profile = Profiler::Stop();
  EXPECT_TRUE(profile.phases.empty());
  EXPECT_TRUE(profile.samples.empty());
}

TEST_F(ProfilerTest, AnEngineFrameIsMadeOfItsPhases) {
  engine_test::TempDir dir;
  EngineOptions options;
  options.persistent_data_path = dir.path().string();
  options.manual_clock = true;
  Engine engine(std::move(options));
  // Only the drawer moves the profiler's clock: 2 ms in each of 3 frames gives the 6 below. The
  // other phases take no time, so the test asks only whether they are present.
  engine.SetFrameDrawer([this] { Spend(2ms); });
  engine.RunFrames(3);
  EXPECT_EQ(engine.frameTimes().size(), 3u);
  const Profile profile = Profiler::Stop();
  ASSERT_TRUE(profile.phases.contains("frame;drawing"));
  EXPECT_EQ(profile.phases.at("frame;drawing"), 6);
  for (const char* phase :
       {"frame", "frame;messages", "frame;components", "frame;tasks", "waiting for the next frame"})
    EXPECT_TRUE(profile.phases.contains(phase)) << phase;
}

TEST(ProfileTest, TheSpeedscopeFileNamesEveryStackThroughItsFrames) {
  Profile profile;
  profile.phases = {{"frame;drawing", 3}, {"frame", 1.5}};
  // The quotes in the last name check that names are escaped in the JSON.
  profile.samples = {{"frame;scripts;Update;Main.lua:Update;x.lua:f \"q\"", 4}};
  const common::Json file = common::Json::Parse(profile.ToSpeedscope("run"));
  EXPECT_EQ(file.At("$schema").AsString(), "https://www.speedscope.app/file-format-schema.json");
  const common::JsonArray& frames = file.At("shared").At("frames").AsArray();
  const common::JsonArray& profiles = file.At("profiles").AsArray();
  ASSERT_EQ(profiles.size(), 2u);
  struct Expected {
    const char* name;
    // This refers to the maps of the profile above, which must outlive it.
    const std::map<std::string, double>& stacks;
  };
  const Expected expected[] = {{"phases", profile.phases}, {"Lua samples", profile.samples}};
  for (size_t p = 0; p < 2; ++p) {
    const common::Json& one = profiles[p];
    EXPECT_EQ(one.At("name").AsString(), expected[p].name);
    EXPECT_EQ(one.At("type").AsString(), "sampled");
    EXPECT_EQ(one.At("unit").AsString(), "milliseconds");
    const common::JsonArray& samples = one.At("samples").AsArray();
    const common::JsonArray& weights = one.At("weights").AsArray();
    ASSERT_EQ(samples.size(), weights.size());
    std::map<std::string, double> read;
    double total = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      std::string stack;
      // A sample is a list of indexes into the shared frame table, outermost first. Joining the
      // names with semicolons gives back the key of the original map.
      for (const common::Json& index : samples[i].AsArray()) {
        if (!stack.empty()) stack += ';';
        stack += frames.at(static_cast<size_t>(index.AsInt32())).At("name").AsString();
      }
      read[stack] += weights[i].AsDouble();
      total += weights[i].AsDouble();
    }
    EXPECT_EQ(read, expected[p].stacks);
    // The end value is the sum of the weights: 3 + 1.5 = 4.5 for the phases and 4 for the samples.
    EXPECT_DOUBLE_EQ(one.At("endValue").AsDouble(), total);
  }
  // Each name once: "frame" is shared by both profiles.
  int frame_names = 0;
  // Each comparison adds 0 or 1. "frame" occurs in three stacks but may have only one table entry.
  for (const common::Json& f : frames) frame_names += f.At("name").AsString() == "frame";
  EXPECT_EQ(frame_names, 1);
}

}  // namespace
}  // namespace engine
