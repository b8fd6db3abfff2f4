// The log event: what subscribers receive, and the stderr sink's levels.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/log.h"

namespace {

using engine::Log;
using engine::LogType;

struct Entry {
  std::string text, trace;
  LogType type;
  bool operator==(const Entry&) const = default;
};

// Records the log events raised during a test. entries_ is declared before id_ and so is
// constructed first, which matters because the constructor subscribes a callback that appends to
// it.
class LogTest : public ::testing::Test {
 protected:
  LogTest()
      : id_(Log::Subscribe([this](const std::string& text, const std::string& trace, LogType type) {
          entries_.push_back({text, trace, type});
        })) {}
  ~LogTest() override {
    // The callback holds this, so it has to be removed before the members go.
    Log::Unsubscribe(id_);
    // The level outlives the test, so it is put back for the tests that follow.
    Log::SetStderrLevel(engine::LogLevel::Info);
  }
  std::vector<Entry> entries_;
  int id_;
};

TEST_F(LogTest, SubscribersReceiveTextTraceAndType) {
  Log::SetStderrLevel(engine::LogLevel::None);  // subscribers still get everything
  Log::Info("[Tag] plain");
  Log::Warning("warned");
  Log::Error("failed");
  Log::Assert("asserted");
  // The expected text is the exception's type name, a colon and its message.
  Log::Exception(common::CryptographicException("bad signature"));
  Log::Write(LogType::Error, "with trace", "stack:1\nstack:2");
  EXPECT_EQ(entries_, (std::vector<Entry>{
                          {"[Tag] plain", "", LogType::Log},
                          {"warned", "", LogType::Warning},
                          {"failed", "", LogType::Error},
                          {"asserted", "", LogType::Assert},
                          {"CryptographicException: bad signature", "", LogType::Exception},
                          {"with trace", "stack:1\nstack:2", LogType::Error},
                      }));
}

TEST_F(LogTest, UnsubscribedListenersHearNothingMore) {
  std::vector<std::string> second;
  int id = Log::Subscribe(
      [&](const std::string& text, const std::string&, LogType) { second.push_back(text); });
  Log::Info("one");
  Log::Unsubscribe(id);
  Log::Info("two");
  EXPECT_EQ(second, (std::vector<std::string>{"one"}));
  // The fixture's listener heard both, so removing one id leaves the other subscribed.
  EXPECT_EQ(entries_.size(), 2u);
}

TEST_F(LogTest, LoggingFromAListenerDoesNotRecurse) {
  // This listener logs while an event is being delivered. If that raised another event, it would
  // call itself without end; instead the echo goes no further, and the fixture has only the
  // original.
  int id = Log::Subscribe(
      [](const std::string& text, const std::string&, LogType) { Log::Info("echo of " + text); });
  Log::Info("original");
  Log::Unsubscribe(id);
  EXPECT_EQ(entries_.size(), 1u);
}

TEST(LogThreadTest, ThreadsMayLogConcurrently) {
  std::vector<std::thread> threads;
  Log::SetStderrLevel(engine::LogLevel::None);
  // Atomic because the logging threads may run the listener at the same time.
  std::atomic<int> heard{0};
  int id = Log::Subscribe([&](const std::string&, const std::string&, LogType) { ++heard; });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) Log::Warning("from a thread");
    });
  }
  // Joining first lets all 4 x 100 messages arrive before the listener is removed.
  for (auto& t : threads) t.join();
  Log::Unsubscribe(id);
  Log::SetStderrLevel(engine::LogLevel::Info);
  EXPECT_EQ(heard.load(), 400);
}

TEST(LogLevelTest, ParsesTheFourLevels) {
  struct Case {
    const char* text;
    bool ok;
    engine::LogLevel level;
  };
  // Case matters, as INFO is refused, and so is an empty string. The level in a refused case is a
  // filler that is not compared.
  for (const Case& c :
       {Case{"info", true, engine::LogLevel::Info},
        Case{"warning", true, engine::LogLevel::Warning},
        Case{"error", true, engine::LogLevel::Error}, Case{"none", true, engine::LogLevel::None},
        Case{"INFO", false, {}}, Case{"", false, {}}, Case{"debug", false, {}}}) {
    engine::LogLevel level = engine::LogLevel::Info;
    EXPECT_EQ(Log::ParseLevel(c.text, &level), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(level, c.level) << c.text;
    }
  }
}

}  // namespace
