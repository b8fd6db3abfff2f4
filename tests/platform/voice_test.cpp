/*
 * Follows voice messages from the microphone to the service and back. Record hands a recording to
 * Voice::EndRecord, the upload calls back with the file name, and DownLoad given that name answers
 * either inside the call, from the recording kept in memory, or some frames later, from the
 * service. CrealRecord, or a newer recording by the same user, forces the second way. Failures are
 * reached by changing the static URLs or the stored bodies, and two tests use a capturing server
 * to see the requests as they are sent. Transfers advance while the engine steps, so wait for a
 * callback, a log line or a stored file before checking results.
 */
#include "platform/voice.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/ticks.h"
#include "engine/game_object.h"
#include "engine/microphone.h"
#include "host/device_profile.h"
#include "host/microphone_input.h"
#include "platform/voice_codec.h"
#include "tests/platform/voice_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/media_fixture.h"

namespace roomshell {

namespace voice_test {
namespace {

// Recordings are measured in frames of 1/60 s. At the voice rate of 8000 Hz, 60 frames make 8000
// samples, or 16000 bytes on the wire.
constexpr int64_t kFramesPerSecond = 60;
constexpr float kStep = 1.0f / 32767;  // one step of a 16-bit sample

// The low byte comes first: 0x01 0x80 reads as 0x8001, which is -32767. An odd last byte is left
// out by the halved size.
std::vector<int16_t> LittleEndian16(const common::Bytes& block) {
  std::vector<int16_t> out(block.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(block[2 * i] | (block[2 * i + 1] << 8)));
  }
  return out;
}

void ExpectWithinRounding(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], kStep * 1.001f) << "sample " << i;
  }
}

TEST_F(VoiceTest, MicrophoneHearsTheDeviceProfilesWavFileMixedToOneChannel) {
  const std::filesystem::path file = dir_.path() / "stereo.wav";
  // Left and right differ; the microphone hears their mean.
  const std::vector<float> stereo = {0.5f, 0.25f, -0.5f, 0.0f, 1.0f, -1.0f};
  // Format 3 is IEEE float, which carries these values exactly, so the samples can be compared
  // with == below.
  common::Bytes wav = store_test::Wav(stereo, 2, 8000, 32, /*format=*/3);
  common::AtomicReplace(file,
                        std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  host::MicrophoneProfile profile;
  profile.source = host::MicrophoneProfile::Source::WavFile;
  profile.file = file;
  // Builds the input without installing it, which is why the check at the end of the test still
  // finds silence.
  engine::MicrophoneInput input = host::MicrophoneInputFor(profile);
  EXPECT_EQ(input.kind, engine::MicrophoneInput::Kind::Samples);
  EXPECT_EQ(input.sample_rate, 8000);
  // The means of the pairs: (0.5 + 0.25) / 2 = 0.375, (-0.5 + 0) / 2 = -0.25 and (1 - 1) / 2 = 0.
  EXPECT_EQ(input.samples, (std::vector<float>{0.375f, -0.25f, 0.0f}));

  // A file that is missing or no WAV stops with an error naming it.
  common::AtomicReplace(dir_.path() / "text.wav", std::string_view("RIFF? no, just text"));
  struct Case {
    std::string file;
    bool missing;
  };
  const Case cases[] = {{"absent.wav", true}, {"text.wav", false}};
  // The exception type has to tell a missing file from a malformed one, so each handler checks
  // which case it is in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    profile.file = dir_.path() / c.file;
    try {
      host::InstallMicrophone(profile);
      ADD_FAILURE() << "no error";
    } catch (const common::FileNotFoundException& e) {
      EXPECT_TRUE(c.missing);
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
    } catch (const common::InvalidDataException& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
    }
  }
  // The input in use stays what it was.
  EXPECT_EQ(engine::Microphone::input().kind, engine::MicrophoneInput::Kind::Silence);
}

// The limit is counted in frames: 59 are refused and 60 are sent. A body has 16000 bytes a second,
// so 3 s give 48000, and the 25 s recording stops at 20 * 16000 = 320000.
TEST_F(VoiceTest, OnlyRecordingsOfAtLeastOneSecondAreSent) {
  HearTone(440, 0.5);
  struct Case {
    const char* name;
    int64_t frames;
    bool sent;
    size_t body_bytes;  // before compression
  };
  const Case cases[] = {
      {"half a second", kFramesPerSecond / 2, false, 0},
      {"just under a second", kFramesPerSecond - 1, false, 0},
      {"one second", kFramesPerSecond, true, 16'000},
      {"three seconds", 3 * kFramesPerSecond, true, 48'000},
      // The clip is full after 20 seconds: the recording stopped by itself.
      {"twenty-five seconds", 25 * kFramesPerSecond, true, 320'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    names_.clear();
    // Emptying the service's directory lets the checks below expect exactly one stored name in
    // each case.
    for (const std::string& name : Stored()) std::filesystem::remove(voice_dir_ / name);

    ASSERT_EQ(Record(c.frames, "12", "u1"), c.sent);
    EXPECT_FALSE(engine::Microphone::IsRecording(""));
    if (!c.sent) {
      // Nothing is sent: the next recording is the only one that arrives.
      ASSERT_TRUE(Record(kFramesPerSecond, "12", "u1"));
      ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
      EXPECT_EQ(Stored(), std::vector<std::string>{names_[0]});
      EXPECT_EQ(Inflate(StoredBody(names_[0])).size(), 16'000u);
      continue;
    }
    ASSERT_TRUE(RunUntil([&] { return !names_.empty(); }));
    ASSERT_EQ(names_.size(), 1u);
    ASSERT_EQ(Stored(), std::vector<std::string>{names_[0]});
    EXPECT_EQ(Inflate(StoredBody(names_[0])).size(), c.body_bytes);
  }
}

// The clip kept in memory still has the microphone's floats, so it serves as the reference for the
// 16-bit samples the service stored.
TEST_F(VoiceTest, BodyIsTheRecordedSamplesAs16BitLittleEndianTruncatedTowardZero) {
  HearTone(300, 0.6);  // negative samples too, where truncating is not flooring
  ASSERT_TRUE(Record(3 * kFramesPerSecond, "8", "alice"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));

  Fetch own = DownLoad(names_[0]);
  ASSERT_TRUE(own.at_once);
  const std::vector<float> recorded = SamplesOf(*own.clips->at(0));
  const std::vector<int16_t> wire = LittleEndian16(Inflate(StoredBody(names_[0])));
  ASSERT_EQ(wire.size(), recorded.size());
  size_t negative = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    // For a negative sample the two roundings differ: -0.5 * 32767 = -16383.5 truncates to -16383,
    // while flooring would give -16384.
    ASSERT_EQ(wire[i], static_cast<int16_t>(std::trunc(recorded[i] * 32767.0f))) << i;
    if (wire[i] < 0) ++negative;
  }
  // Guards the test itself: without negative samples the loop above could not tell truncating from
  // flooring.
  EXPECT_GT(negative, 0u);
  // The tone itself, as the microphone heard it.
  EXPECT_NEAR(recorded[10], 0.6 * std::sin(2 * 3.14159265358979 * 300 * 10 / 8000.0), 1e-5);
}

// The random number is added to the ticks, not appended: 638700000000000999 + 998 gives
// 638700000000001997. Desk and user follow as plain text with no separator, and either may be
// empty.
TEST_F(VoiceTest, FileNameIsLocalTicksPlusTheRandomNumberThenDeskThenUser) {
  struct Case {
    int64_t ticks;
    int random;
    std::string desk, user, name;
  };
  const Case cases[] = {
      {638'700'000'000'000'000, 100, "12", "34", "6387000000000001001234"},
      {638'700'000'000'000'999, 998, "", "u", "638700000000001997u"},
      {0, 555, "桌", "", "555桌"},
  };
  for (const Case& c : cases) EXPECT_EQ(Voice::FileName(c.ticks, c.random, c.desk, c.user), c.name);

  // The ticks are taken somewhere between these two readings and the random number lies in 100 to
  // 998, which gives the bounds below. The microphone is left on silence, and the recording is
  // sent all the same.
  const int64_t before = common::LocalTicksSinceYearOne();
  ASSERT_TRUE(Record(kFramesPerSecond, "desk7", "user9"));
  const int64_t after = common::LocalTicksSinceYearOne();
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
  const std::string& name = names_[0];
  ASSERT_TRUE(name.ends_with("desk7user9")) << name;
  // The known desk and user are cut off the end first, since nothing in the name marks where the
  // number stops.
  const int64_t number = std::stoll(name.substr(0, name.size() - std::string("desk7user9").size()));
  EXPECT_GE(number, before + 100);
  EXPECT_LE(number, after + 998);
  EXPECT_EQ(Stored(), std::vector<std::string>{name});
}

// The callback has to come inside DownLoad, exactly once, with the clip already named after the
// uploaded file.
TEST_F(VoiceTest, OwnLatestRecordingIsAnsweredFromMemoryWithoutARequest) {
  HearTone(500, 0.4);
  ASSERT_TRUE(Record(2 * kFramesPerSecond, "3", "me"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
  // With no download service a request could not even be made.
  Voice::VoiceDownload.reset();
  Fetch own = DownLoad(names_[0]);
  ASSERT_TRUE(own.at_once);
  ASSERT_EQ(own.count(), 1u);
  const engine::AudioClip& clip = *own.clips->at(0);
  EXPECT_EQ(clip.name(), names_[0]);
  EXPECT_EQ(clip.samples(), 16'000);
  EXPECT_EQ(clip.channels(), 1);
  EXPECT_EQ(clip.frequency(), Voice::SamplingRate);
  // Asked again, the same clip; nothing else arrives later.
  Fetch again = DownLoad(names_[0]);
  ASSERT_TRUE(again.at_once);
  // Compares pointers: both answers share one clip object, not two equal copies.
  EXPECT_EQ(again.clips->at(0), own.clips->at(0));
  // A few more frames give a stray second answer the chance to show.
  engine().RunFrames(10);
  EXPECT_EQ(own.count(), 1u);
  EXPECT_EQ(again.count(), 1u);
}

// One recording is kept per user. The lengths tell them apart: the first of "me" has 8000 samples
// and the second 16000, so the sample count shows which one an answer holds.
TEST_F(VoiceTest, SecondRecordingOfTheSameUserReplacesTheFirst) {
  // Each upload is awaited, so the names come back in recording order.
  HearTone(400, 0.5);
  ASSERT_TRUE(Record(kFramesPerSecond, "1", "me"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
  HearTone(900, 0.3);
  ASSERT_TRUE(Record(2 * kFramesPerSecond, "1", "me"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 2; }));
  HearTone(700, 0.2);
  ASSERT_TRUE(Record(kFramesPerSecond, "1", "other"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 3; }));
  const std::string first = names_[0], second = names_[1], other = names_[2];

  Fetch latest = DownLoad(second);
  ASSERT_TRUE(latest.at_once);
  EXPECT_EQ(latest.clips->at(0)->samples(), 16'000);
  EXPECT_TRUE(DownLoad(other).at_once);  // each user keeps its own latest

  // Its place in memory was taken by the second recording, so this one has to travel from the
  // service.
  Fetch replaced = DownLoad(first);
  EXPECT_FALSE(replaced.at_once);
  ASSERT_TRUE(RunUntil([&] { return replaced.count() == 1; }));
  const engine::AudioClip& clip = *replaced.clips->at(0);
  EXPECT_EQ(clip.name(), first);
  ASSERT_EQ(clip.samples(), 8'000);  // the first recording, from the service
  // Sample 2 of 400 Hz at 8000 Hz is a tenth of a cycle in: 0.5 * sin(36°), about 0.294. The
  // tolerance of two steps covers the 16-bit rounding on the way.
  EXPECT_NEAR(SamplesOf(clip)[2], 0.5 * std::sin(2 * 3.14159265358979 * 400 * 2 / 8000.0),
              2 * kStep);
  // Downloaded clips are not kept.
  EXPECT_FALSE(DownLoad(first).at_once);
}

TEST_F(VoiceTest, AfterCrealRecordEveryDownloadGoesToTheNetwork) {
  HearTone(440, 0.5);
  ASSERT_TRUE(Record(kFramesPerSecond, "5", "a"));
  // Started while the first upload may still be running, so names_ can fill in either order. The
  // checks below pair names with fetches and do not assume which user comes first.
  ASSERT_TRUE(Record(kFramesPerSecond, "5", "b"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 2; }));
  // Shows that the recording was in memory, so that the misses after CrealRecord mean something.
  ASSERT_TRUE(DownLoad(names_[0]).at_once);

  Voice::CrealRecord();
  std::vector<Fetch> fetches;
  for (const std::string& name : names_) fetches.push_back(DownLoad(name));
  for (const Fetch& f : fetches) EXPECT_FALSE(f.at_once);
  ASSERT_TRUE(RunUntil([&] { return fetches[0].count() == 1 && fetches[1].count() == 1; }));
  EXPECT_EQ(fetches[0].clips->at(0)->name(), names_[0]);
  EXPECT_EQ(fetches[1].clips->at(0)->name(), names_[1]);

  // A recording dropped while it runs is not sent.
  Voice::BeginRecord();
  // Two seconds, well over the limit, so the refusal below cannot come from the length.
  engine().RunFrames(2 * kFramesPerSecond);
  Voice::CrealRecord();
  EXPECT_FALSE(Voice::EndRecord("5", "a", [this](std::string n) { names_.push_back(n); }));
  EXPECT_FALSE(engine::Microphone::IsRecording(""));
}

// A false result here comes without a callback, unlike the case of a missing host, which answers
// with an empty name.
TEST_F(VoiceTest, EndRecordWithoutARecordingBegunReturnsFalseAndCallsNothing) {
  int calls = 0;
  EXPECT_FALSE(Voice::EndRecord("1", "u", [&](std::string) { ++calls; }));
  // Nor after a recording that was already ended.
  ASSERT_TRUE(Record(kFramesPerSecond, "1", "u"));
  // The first upload is still in flight here; ending again must neither send it twice nor hand its
  // name to this callback.
  EXPECT_FALSE(Voice::EndRecord("1", "u", [&](std::string) { ++calls; }));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Stored().size(), 1u);
}

// The recording is long enough to be sent, so the missing host alone makes EndRecord return false.
// The callback gets an empty name before EndRecord returns, with no frame in between.
TEST_F(VoiceTest, EndRecordWithoutAnApplicationHostReportsFailureToItsCallback) {
  engine::GameObject::Destroy(app_.get());  // the host is gone (a restart, say)
  Voice::BeginRecord();
  engine().RunFrames(2 * kFramesPerSecond);
  std::vector<std::string> answers;
  EXPECT_FALSE(Voice::EndRecord("1", "u", [&](std::string n) { answers.push_back(std::move(n)); }));
  EXPECT_EQ(answers, std::vector<std::string>{""});
  EXPECT_FALSE(engine::Microphone::IsRecording(""));
  EXPECT_TRUE(Logged("[Voice] no application host to run the voice upload on"));
  // Frames enough for a late upload or a second answer to show itself.
  engine().RunFrames(10);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(answers.size(), 1u);
}

// A caller cannot tell a failed upload from a good one by its callback: both give the file name.
// Record returns true even with no URL set, because it reports that the recording was accepted,
// not that it was delivered.
TEST_F(VoiceTest, UploadFailureStillCallsBackWithTheFileName) {
  const std::string refused = RefusingUrl("/upload");
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::string desk;
  };
  const std::vector<Case> cases = {
      {"connection refused", refused, "1"},
      {"HTTP status 404", service_->downloadPrefix() + "no-upload-here", "1"},
      {"a name the service refuses", service_->uploadUrl(), "a/b"},
      {"no upload service", std::nullopt, "1"},
      {"not a URL", "upload here, please", "1"},
  };
  // One tone serves all the cases; the URL and the desk are what change. The desk "a/b" puts a
  // slash into the file name, which the service turns down.
  HearTone(440, 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    names_.clear();
    Voice::VoiceUpload = c.url;
    ASSERT_TRUE(Record(kFramesPerSecond, c.desk, "u"));
    ASSERT_TRUE(RunUntil([&] { return !names_.empty(); }));
    ASSERT_EQ(names_.size(), 1u);
    EXPECT_TRUE(names_[0].ends_with(c.desk + "u")) << names_[0];
    EXPECT_TRUE(Stored().empty());
    // The own recording is kept all the same.
    EXPECT_TRUE(DownLoad(names_[0]).at_once);
  }
}

// The callback stays silent on failure, so the log line is the one sign that a download is over.
// The largest body inflates to 64 MiB, against the 320000 bytes of a full 20 s recording.
TEST_F(VoiceTest, DownloadFailureCallsNothing) {
  Store("garbage",
        common::Bytes{'n', 'o', 't', ' ', 'd', 'e', 'f', 'l', 'a', 't', 'e', 0xff, 0xfe});
  // A stream that never ends (no final block).
  common::Bytes cut = voice_codec::RawDeflate(common::Bytes(1000, 7));
  cut.resize(cut.size() / 2);
  Store("cut", cut);
  // Far more than any recording: refused before it is all inflated.
  Store("bomb", voice_codec::RawDeflate(common::Bytes(64u << 20, 0)));
  const std::string refused = RefusingUrl("/voice/");
  struct Case {
    std::string name;
    std::optional<std::string> prefix;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"HTTP status 404", service_->downloadPrefix(), "nobody-sent-this"},
      {"connection refused", refused, "garbage"},
      {"not raw DEFLATE", service_->downloadPrefix(), "garbage"},
      {"a DEFLATE stream cut short", service_->downloadPrefix(), "cut"},
      {"a body that inflates without end in sight", service_->downloadPrefix(), "bomb"},
      {"a name the service refuses", service_->downloadPrefix(), ".hidden"},
      {"no download service", std::nullopt, "garbage"},
      {"not a URL", "voice:/ /", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Voice::VoiceDownload = c.prefix;
    {
      // Cleared before the download starts, so that a line from the case before cannot end the
      // wait. The inner block gives the lock back, because RunUntilLogged takes the same mutex.
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.clear();
    }
    Fetch f = DownLoad(c.file);
    ASSERT_TRUE(RunUntilLogged("[Voice] "));
    EXPECT_FALSE(f.at_once);
    EXPECT_EQ(f.count(), 0u);
  }
}

// Samples are divided by 32767: 0x8001 is -32767 and gives -1, 0x7fff gives 1, and 0xffff is -1
// and gives minus one step. A body without a whole sample still calls back, with an empty clip.
TEST_F(VoiceTest, DownloadedBodyBecomesAClipOfItsWholeSamples) {
  struct Case {
    std::string name;
    common::Bytes body;  // before compression
    std::vector<float> samples;
  };
  const std::vector<Case> cases = {
      {"odd", {0x01, 0x80, 0xff, 0x7f, 0x42}, {-1.0f, 1.0f}},  // the trailing byte is dropped
      {"mixed", {0x00, 0x00, 0xff, 0xff, 0x00, 0x40}, {0.0f, -kStep, 16384.0f / 32767}},
      {"single", {0x42}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.name, voice_codec::RawDeflate(c.body));
    Fetch f = DownLoad(c.name);
    ASSERT_TRUE(RunUntil([&] { return f.count() == 1; }));
    const engine::AudioClip& clip = *f.clips->at(0);
    EXPECT_EQ(clip.name(), c.name);
    EXPECT_EQ(clip.channels(), 1);
    EXPECT_EQ(clip.frequency(), Voice::SamplingRate);
    EXPECT_EQ(SamplesOf(clip), c.samples);
  }
}

// The fetched samples are compared with the kept recording rather than with the WAV file, since
// the microphone has already mixed and resampled the file by then. The file lasts 3 s and the
// recording 2 s, so the sound does not run out.
TEST_F(VoiceTest, DownloadedSamplesEqualTheRecordedOnesWithin16BitRounding) {
  struct Case {
    std::string name;
    int channels, rate, bits;
    double hz, amplitude;
  };
  const Case cases[] = {
      {"mono at the voice rate", 1, 8000, 16, 250, 0.8},
      {"stereo at 22050 Hz", 2, 22050, 16, 330, 0.7},
      {"mono at 44100 Hz, 24-bit, near full scale", 1, 44100, 24, 180, 0.999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    names_.clear();
    const std::vector<float> wav = Sine(3, c.rate, c.channels, c.hz, c.amplitude);
    HearWav(wav, c.channels, c.rate, c.bits);
    // Desk and user beyond plain ASCII travel escaped in the download URL.
    ASSERT_TRUE(Record(2 * kFramesPerSecond, "桌 7", "玩家"));
    ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
    Fetch own = DownLoad(names_[0]);
    ASSERT_TRUE(own.at_once);
    const std::vector<float> recorded = SamplesOf(*own.clips->at(0));
    ASSERT_EQ(recorded.size(), 16'000u);
    // Indexing wav by sample is right because the case at this rate has one channel; a stereo one
    // would have to be mixed down first.
    if (c.rate == Voice::SamplingRate) {
      // At the voice rate the microphone hears the file's own samples.
      for (size_t i = 0; i < recorded.size(); ++i) ASSERT_NEAR(recorded[i], wav[i], 1e-4) << i;
    }

    // Forgets the kept recording, so the same name now has to come from the service.
    Voice::CrealRecord();
    Fetch fetched = DownLoad(names_[0]);
    ASSERT_FALSE(fetched.at_once);
    ASSERT_TRUE(RunUntil([&] { return fetched.count() == 1; }));
    ExpectWithinRounding(SamplesOf(*fetched.clips->at(0)), recorded);
  }
}

// A slash in a name must become %2F, or it would start a second path segment; ? and # would start
// a query or a fragment. Text beyond ASCII is escaped byte by byte in UTF-8, so 桌 becomes
// %E6%A1%8C, while a dot stays as it is.
TEST_F(VoiceTest, DownloadNameStaysOneSegmentUnderThePrefix) {
  // The handler runs on a server thread, so the mutex guards targets. Both are declared before the
  // server and so outlive it.
  std::mutex mutex;
  std::vector<std::string> targets;  // as sent, before any decoding
  engine_test::LoopbackServer<> capture;
  capture.server().set_keep_alive_max_count(1);
  capture.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    targets.push_back(req.target);
    // A 404 ends the download without a clip, which is why the count below stays zero.
    res.status = 404;
  });
  capture.Start();
  Voice::VoiceDownload = capture.Url("/voice/");
  struct Case {
    std::string name, target;
  };
  const std::vector<Case> cases = {
      {"123desk9user", "/voice/123desk9user"},
      {"1a/b", "/voice/1a%2Fb"},
      {"1.5x", "/voice/1.5x"},
      {"q?x=1#f", "/voice/q%3Fx%3D1%23f"},
      {"桌 1", "/voice/%E6%A1%8C%201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      targets.clear();
    }
    Fetch f = DownLoad(c.name);
    // The lock is taken afresh at each look and released in between; holding it across the wait
    // would keep the handler from adding its target.
    ASSERT_TRUE(RunUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !targets.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(targets, std::vector<std::string>{c.target});
    EXPECT_EQ(f.count(), 0u);
  }
}

// The form has two parts. "name" is a plain field without a filename, and "post" is a file part
// whose filename repeats the message's name and whose content is the compressed body.
TEST_F(VoiceTest, UploadIsAMultipartFormOfNameAndPost) {
  struct Seen {
    std::string name, post, post_filename;
    bool name_is_text = false;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  engine_test::LoopbackServer<> capture;
  capture.server().set_keep_alive_max_count(1);  // nothing lingers at the end
  capture.server().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    Seen s;
    if (req.has_file("name")) {
      s.name = req.get_file_value("name").content;
      s.name_is_text = req.get_file_value("name").filename.empty();
    }
    if (req.has_file("post")) {
      s.post = req.get_file_value("post").content;
      s.post_filename = req.get_file_value("post").filename;
    }
    // The parts are read into a local first, so the lock covers just the push.
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(s);
    res.set_content("ok", "text/plain");
  });
  capture.Start();
  Voice::VoiceUpload = capture.Url("/up");

  HearTone(440, 0.5);
  ASSERT_TRUE(Record(kFramesPerSecond, "9", "z"));
  // The name is called back once the upload is over, so the handler has already stored what it
  // saw.
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
  // Declared after the server, so the lock is released before the server is destroyed.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, names_[0]);
  EXPECT_TRUE(seen[0].name_is_text);
  EXPECT_EQ(seen[0].post_filename, names_[0]);
  EXPECT_EQ(Inflate(common::Bytes(seen[0].post.begin(), seen[0].post.end())).size(), 16'000u);
}

}  // namespace
}  // namespace voice_test

}  // namespace roomshell
