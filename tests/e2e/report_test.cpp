// The picture report of a play session (examples/sample-game/make-report) on
// a session folder written here: the verdict at its top, the players' screens
// in rows by time with a blank where a player had no new screen, and
// captions that read as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kMakeReport =
    fs::path(ROOMSHELL_SOURCE_DIR) / "examples" / "sample-game" / "make-report";

// The rows of the report's tables, each as the text between <tr> and </tr>.
std::vector<std::string> Rows(const std::string& report, const std::string& table) {
  std::vector<std::string> rows;
  const size_t begin = report.find("<table class=\"" + table + "\"");
  const size_t end = report.find("</table>", begin);
  for (size_t at = report.find("<tr>", begin); at < end; at = report.find("<tr>", at + 1))
    rows.push_back(report.substr(at + 4, report.find("</tr>", at) - at - 4));
  return rows;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ReportTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    common::AtomicReplace(temp_.path() / name, text);
  }
  // A kept screen: its file and its log line.
  static std::string Screen(const std::string& clock, const std::string& name) {
    return "2027-01-04 10:00:" + clock + " INFO [ScreenCapture] " + name + "\n";
  }
  void Capture(const std::string& player, const std::string& name) {
    Write("captures/run-1-" + player + "/" + name, "PNG");
  }
  std::string MakeReport() {
    e2e::ChildProcess script({"/usr/bin/env", "python3", kMakeReport.string(),
                              temp_.path().string(), "1", "--", "ann", "bob"},
                             temp_.path() / "err");
    script.ReadRest();
    EXPECT_EQ(script.Wait(), 0) << common::ReadFile(temp_.path() / "err");
    return common::ReadFile(temp_.path() / "report.html");
  }

  engine_test::TempDir temp_;
};

TEST_F(ReportTest, AVerdictFirstThenScreensInRowsByTimeWithReadableCaptions) {
  // ann starts, changes her screen three times and quits cleanly; bob
  // starts a little later, changes his twice and is stopped (exit status 3,
  // no closing summary).
  Write("run-1-ann.log",
        "2027-01-04 10:00:00.000 INFO roomshell started\n" + Screen("00.020", "000001-0.020.png") +
            "2027-01-04 10:00:00.100 INFO [SecureRelease] starting release 2 of https://c\n" +
            Screen("00.300", "000002-0.300.png") +
            "2027-01-04 10:00:01.000 INFO 10:00:01-> Event [TCP->chat] data:"
            "{\"user\":\"bob\",\"text\":\"\\u5927\\u5bb6\\u597d \\ud83c\\udfb2 <b> \\\\u0041\"}\n" +
            Screen("01.050", "000003-1.050.png") +
            "2027-01-04 10:00:02.000 INFO [SampleGame] summary: modules base/base_script 1.0.2\n");
  Write("run-1-ann.status", "0\n");
  Write("run-1-bob.log", "2027-01-04 10:00:00.010 INFO roomshell started\n" +
                             Screen("00.040", "000001-0.030.png") +
                             "2027-01-04 10:00:00.200 INFO [SecureRelease] starting release 2 of "
                             "https://c\n" +
                             Screen("02.500", "000002-2.490.png"));
  Write("run-1-bob.status", "3\n");
  for (const char* name : {"000001-0.020.png", "000002-0.300.png", "000003-1.050.png"})
    Capture("ann", name);
  for (const char* name : {"000001-0.030.png", "000002-2.490.png"}) Capture("bob", name);

  const std::string report = MakeReport();

  // The verdict comes before any screen: each player started release 2;
  // ann quit cleanly, bob did not.
  const size_t verdict = report.find("<h2>Verdict</h2>");
  ASSERT_NE(verdict, std::string::npos);
  EXPECT_LT(verdict, report.find("<img"));
  EXPECT_TRUE(Has(report, "Not every player started the game and quit cleanly."));
  const std::vector<std::string> players = Rows(report, "verdict");
  ASSERT_EQ(players.size(), 3u);  // the heading and one row a player
  EXPECT_TRUE(Has(players[1], "<td>ann</td>")) << players[1];
  EXPECT_TRUE(Has(players[1], "release 2</span></td><td>0</td><td><span class=\"yes\">yes"))
      << players[1];
  EXPECT_TRUE(Has(players[2], "<td>bob</td>")) << players[2];
  EXPECT_TRUE(Has(players[2], "release 2</span></td><td>3</td><td><span class=\"no\">no"))
      << players[2];

  // The screens by the clock: both first screens in one row; ann's second
  // and third alone, bob's cell blank; bob's last alone, ann's cell blank.
  const std::vector<std::string> rows = Rows(report, "screens");
  ASSERT_EQ(rows.size(), 5u);  // the heading and four moments
  struct Row {
    const char* ann;  // empty: a blank cell
    const char* bob;
  };
  const Row expected[] = {{"000001-0.020.png", "000001-0.030.png"},
                          {"000002-0.300.png", ""},
                          {"000003-1.050.png", ""},
                          {"", "000002-2.490.png"}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const std::string& row = rows[i + 1];
    const size_t ann = row.find("<td", row.find("<td") + 1);
    const size_t bob = row.find("<td", row.find("</td>", ann));
    const std::string ann_cell = row.substr(ann, bob - ann);
    const std::string bob_cell = row.substr(bob);
    for (const auto& [cell, name, player] : {std::tuple{ann_cell, expected[i].ann, "ann"},
                                             std::tuple{bob_cell, expected[i].bob, "bob"}}) {
      if (std::string(name).empty()) {
        EXPECT_TRUE(cell.starts_with("<td class=\"blank\"></td>")) << cell;
      } else {
        EXPECT_TRUE(
            Has(cell, "<img src=\"captures/run-1-" + std::string(player) + "/" + name + "\""))
            << cell;
      }
    }
  }
  // The time column counts from the run's first log line.
  EXPECT_TRUE(rows[1].starts_with("<td class=\"when\">0.02 s</td>")) << rows[1];
  EXPECT_TRUE(rows[4].starts_with("<td class=\"when\">2.50 s</td>")) << rows[4];

  // The chat event's text reads as the characters it escaped (a pair of
  // surrogates as one), markup stays text, an escaped backslash stays.
  EXPECT_TRUE(Has(rows[3], "大家好 🎲 &lt;b&gt; \\\\u0041")) << rows[3];
  EXPECT_FALSE(Has(report, "\\u5927"));
}

// A run whose players left nothing: no verdict of success, the exit status
// not recorded, and no screens.
TEST_F(ReportTest, APlayerWithoutLogOrStatusDidNotStart) {
  const std::string report = MakeReport();
  const std::vector<std::string> players = Rows(report, "verdict");
  ASSERT_EQ(players.size(), 3u);
  for (size_t i = 1; i < players.size(); ++i) {
    EXPECT_TRUE(Has(players[i], "<span class=\"no\">no</span></td><td>not recorded</td>"))
        << players[i];
  }
  EXPECT_TRUE(Has(report, "no screens were kept"));
  EXPECT_EQ(report.find("<img"), std::string::npos);
}

}  // namespace
