// The script error sink: what an observer receives, in which order, and
// how long a subscription lasts.
#include "lua/script_error_sink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lua_test_support.h"

namespace {

using engine::LogType;
using lua::ScriptEntry;
using lua::ScriptError;
using lua::ScriptErrorSink;

TEST(ScriptErrorSinkTest, ObserversSeeEveryErrorInTheOrderTheySubscribed) {
  lua_test::LogCapture log;
  std::vector<std::string> seen;
  auto first = ScriptErrorSink::Subscribe(
      [&](const ScriptError& e) { seen.push_back("1 " + e.entry + ": " + e.message); });
  // The observer that throws stands between the two that record, so the "2 ..." line in `seen`
  // shows that a failing observer does not keep the later ones from their call; its exception ends
  // up as a warning in the log.
  auto failing = ScriptErrorSink::Subscribe(
      [](const ScriptError&) { throw std::runtime_error("observer broke"); });
  auto second =
      ScriptErrorSink::Subscribe([&](const ScriptError& e) { seen.push_back("2 " + e.traceback); });

  ScriptErrorSink::Report(ScriptError{"Update", "boom", "stack traceback:\n\t[C]: in ?"});
  EXPECT_EQ(seen, (std::vector<std::string>{"1 Update: boom", "2 stack traceback:\n\t[C]: in ?"}));
  // Message and traceback reach the log as one entry joined by a newline, and the count stays 1
  // although three observers are subscribed.
  EXPECT_EQ(log.Count("boom\nstack traceback:\n\t[C]: in ?", LogType::Error), 1);
  EXPECT_EQ(log.Count("an observer failed: observer broke", LogType::Warning), 1);

  // A moved subscription keeps the observer; a reset or ended one drops it.
  seen.clear();
  ScriptErrorSink::Subscription moved = std::move(first);
  second.Reset();
  failing = ScriptErrorSink::Subscription();
  ScriptErrorSink::Report(ScriptError{"Main", "again", ""});
  EXPECT_EQ(seen, std::vector<std::string>{"1 Main: again"});
  EXPECT_EQ(log.Count("again", LogType::Error), 1);
  moved = ScriptErrorSink::Subscription();
  ScriptErrorSink::Report(ScriptError{"Main", "unseen", ""});
  // `seen` was last cleared before the "again" report, so the one entry left is that one and
  // "unseen" reached nobody.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ScriptErrorSinkTest, AnErrorWithoutANameTakesTheInnermostEntrys) {
  std::vector<std::string> entries;
  auto subscription =
      ScriptErrorSink::Subscribe([&](const ScriptError& e) { entries.push_back(e.entry); });
  lua::LuaException error("failed", "stack traceback:");
  ScriptErrorSink::Report(error);
  {
    ScriptEntry outer(ScriptEntry::kUiHandler);
    ScriptErrorSink::Report(error);
    {
      ScriptEntry inner(ScriptEntry::kTimer);
      ScriptErrorSink::Report(error);
      // A name passed to Report wins over the scope: this is recorded as "Update" although the
      // timer entry is the innermost.
      ScriptErrorSink::Report(error, ScriptEntry::kUpdate);
    }
    // The inner entry ended with its block, so the outer name applies again; with no entry alive,
    // the name is "callback".
    ScriptErrorSink::Report(error);
  }
  ScriptErrorSink::Report(error);
  EXPECT_EQ(entries, (std::vector<std::string>{"callback", "UI handler", "timer", "Update",
                                               "UI handler", "callback"}));
}

}  // namespace
