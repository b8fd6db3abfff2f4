// The error and hang reports of the crash folder on a manual clock: one
// file per signature that counts, the once-a-second writes, the
// once-a-minute uploads, what is sent again, what the next start finds,
// and that the crash reports' own bookkeeping leaves them alone.
#include "crash/error_reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_system.h"
#include "crash/crash_report_store.h"
#include "engine/log.h"
#include "tests/support/temp_dir.h"

namespace crash_test {

namespace fs = std::filesystem;
using crash::ErrorReports;

constexpr const char* kSignature = "0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210";

ErrorReports::Occurrence Error(const std::string& message, const char* signature = kSignature) {
  ErrorReports::Occurrence o;
  o.signature = signature;
  o.entry = "Update";
  o.message = message;
  o.traceback = "stack traceback:\n\tMain.lua:4: in function 'Update'";
  return o;
}

class ErrorReportsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ErrorReports> Open() {
    return std::make_unique<ErrorReports>(dir_, [this] { return "2027-01-04 11:00:" + clock_; });
  }
  std::string File(const char* kind = "error", const char* signature = kSignature) const {
    return common::ReadFile(dir_ / (std::string(kind) + "-" + signature + ".txt"));
  }
  std::vector<std::string> Names(const std::vector<ErrorReports::Upload>& uploads) {
    std::vector<std::string> names;
    for (const auto& u : uploads) names.push_back(u.name);
    return names;
  }

  engine_test::TempDir temp_;
  fs::path dir_ = temp_.path() / "crash";
  std::string clock_ = "00 UTC";
};

TEST_F(ErrorReportsTest, OneFilePerSignatureCountsAndIsWrittenAtMostOnceASecond) {
  auto reports = Open();
  reports->Record(Error("Main.lua:4: boom 1"), 0.0);
  // The first one is on disk at once.
  EXPECT_EQ(File(),
            "roomshell error report\n"
            "kind: error\n"
            "signature: 0123456789abcdef\n"
            "entry: Update\n"
            "message: Main.lua:4: boom 1\n"
            "first: 2027-01-04 11:00:00 UTC\n"
            "last: 2027-01-04 11:00:00 UTC\n"
            "occurrences: 1\n"
            "release: none\n"
            "modules: none\n"
            "device: none\n"
            "traceback:\n"
            "stack traceback:\n"
            "\tMain.lua:4: in function 'Update'\n"
            "end of report\n");
  clock_ = "01 UTC";
  for (int i = 2; i <= 30; ++i)
    reports->Record(Error("Main.lua:4: boom " + std::to_string(i)), 0.5);
  reports->Poll(0.5);
  EXPECT_NE(File().find("occurrences: 1\n"), std::string::npos);  // not yet a second
  reports->Poll(1.0);
  EXPECT_NE(File().find("occurrences: 30\n"), std::string::npos) << File();
  EXPECT_NE(File().find("message: Main.lua:4: boom 30\n"), std::string::npos);
  EXPECT_NE(File().find("last: 2027-01-04 11:00:01 UTC\n"), std::string::npos);
  // Another signature, another report; a hang is its own kind.
  ErrorReports::Occurrence hang = Error("Main.lua:9: script ran for more than 5 s", kOther);
  hang.kind = "hang";
  hang.backtrace = "#0 0x0000000000401000 Spin() [roomshell]";
  reports->Record(hang, 1.0);
  EXPECT_NE(File("hang", kOther).find("roomshell hang report\nkind: hang\n"), std::string::npos);
  EXPECT_NE(File("hang", kOther)
                .find("lua stack:\nstack traceback:\n\tMain.lua:4: in function 'Update'\n"
                      "main thread backtrace:\n#0 0x0000000000401000 Spin() [roomshell]\n"
                      "end of report\n"),
            std::string::npos)
      << File("hang", kOther);
  // What is still behind is written at the end.
  reports->Record(Error("Main.lua:4: boom 31"), 1.2);
  reports.reset();
  EXPECT_NE(File().find("occurrences: 31\n"), std::string::npos);
  // Refused: no signature, an unknown kind.
  reports = Open();
  reports->Record(Error("x", ""), 0);
  ErrorReports::Occurrence odd = Error("x");
  odd.kind = "../../etc";
  reports->Record(odd, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ErrorReportsTest, EachSignatureIsSentAtMostOnceAMinuteAndAgainWhenItGrew) {
  auto reports = Open();
  reports->Record(Error("boom"), 0);
  std::vector<ErrorReports::Upload> due = reports->TakeUploads(0);
  ASSERT_EQ(Names(due), std::vector<std::string>{"error-0123456789abcdef.txt"});
  EXPECT_EQ(due[0].occurrences, 1u);
  EXPECT_EQ(due[0].text, File());
  // Under way: not handed out again, whatever the clock says.
  reports->Record(Error("boom"), 1);
  EXPECT_TRUE(reports->TakeUploads(100).empty());
  reports->Uploaded(due[0].name, 1, true);
  EXPECT_EQ(common::ReadFile(dir_ / "error-0123456789abcdef.sent"), "1");
  // Grown since: due again, a minute after the last upload began.
  for (int i = 0; i < 10; ++i) reports->Record(Error("boom"), 2);
  EXPECT_TRUE(reports->TakeUploads(59.9).empty());
  due = reports->TakeUploads(60);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].occurrences, 12u);
  EXPECT_NE(due[0].text.find("occurrences: 12\n"), std::string::npos);
  // Refused: tried again a minute later.
  reports->Uploaded(due[0].name, 12, false);
  EXPECT_TRUE(reports->TakeUploads(119).empty());
  due = reports->TakeUploads(120);
  ASSERT_EQ(due.size(), 1u);
  reports->Uploaded(due[0].name, 12, true);
  // Nothing new: nothing to send.
  EXPECT_TRUE(reports->TakeUploads(500).empty());
}

TEST_F(ErrorReportsTest, TheNextStartContinuesTheCountsAndSendsWhatWasNotSent) {
  {
    auto reports = Open();
    reports->Record(Error("boom"), 0);
    reports->Record(Error("other", kOther), 0);
    for (const auto& u : reports->TakeUploads(0)) reports->Uploaded(u.name, u.occurrences, true);
    // Grown after its upload (this one), refused (the other one).
    reports->Record(Error("boom"), 1);
    reports->Record(Error("other", kOther), 1);
    auto due = reports->TakeUploads(61);
    ASSERT_EQ(due.size(), 2u);
    reports->Uploaded(due[0].name, due[0].occurrences, false);
    reports->Uploaded(due[1].name, due[1].occurrences, false);
  }
  clock_ = "30 UTC";
  auto reports = Open();
  EXPECT_EQ(reports->Occurrences("error", kSignature), 2u);
  // Due at once, whatever the clock.
  EXPECT_EQ(Names(reports->TakeUploads(0)),
            (std::vector<std::string>{"error-0123456789abcdef.txt", "error-fedcba9876543210.txt"}));
  reports->Record(Error("boom 2"), 0);
  EXPECT_EQ(reports->Occurrences("error", kSignature), 3u);
  EXPECT_NE(File().find("first: 2027-01-04 11:00:00 UTC\nlast: 2027-01-04 11:00:30 UTC\n"),
            std::string::npos)
      << File();
  EXPECT_NE(File().find("traceback:\nstack traceback:\n\tMain.lua:4: in function 'Update'\nend"),
            std::string::npos);
}

// A flood of different errors: a few reports are written at once, the rest
// at the next Poll; a huge message is cut.
TEST_F(ErrorReportsTest, AFloodOfNewErrorsWaitsForPollAndHugeMessagesAreCut) {
  auto reports = Open();
  auto count_files = [this] {
    return static_cast<int>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  };
  for (int i = 0; i < 20; ++i) {
    std::string signature = "00000000000000" + std::to_string(10 + i);
    reports->Record(
        Error(std::string(100000, 'x'), signature.substr(signature.size() - 16).c_str()), 5.0);
  }
  EXPECT_EQ(count_files(), ErrorReports::kPromptWritesPerSecond);
  reports->Poll(5.0);
  EXPECT_EQ(count_files(), 20);
  const std::string text = common::ReadFile(dir_ / "error-0000000000000010.txt");
  EXPECT_LT(text.size(), ErrorReports::kMaxMessageBytes + 1024);
  EXPECT_NE(
      text.find("message: " + std::string(ErrorReports::kMaxMessageBytes, 'x') + " ... (cut)\n"),
      std::string::npos);
}

// A file system that refuses every new file, as a full disk does.
class FullDisk : public common::FileSystem {
 public:
  std::unique_ptr<common::WritableFile> Create(const fs::path& path) override {
    throw common::IOException("cannot create " + path.string() + ": No space left on device");
  }
  void SyncFile(const fs::path& path) override { Real().SyncFile(path); }
  void Rename(const fs::path& from, const fs::path& to, const std::string& what) override {
    Real().Rename(from, to, what);
  }
  void SyncDirectory(const fs::path& dir) override { Real().SyncDirectory(dir); }
};

// On a full disk a report says so once, not every second; it is written
// once there is room, and sent only then.
TEST_F(ErrorReportsTest, AFullDiskIsSaidOnceAndTheReportWrittenWhenThereIsRoom) {
  auto reports = Open();
  int warnings = 0;
  const int id = engine::Log::Subscribe(
      [&](const std::string& text, const std::string&, engine::LogType type) {
        if (type == engine::LogType::Warning && text.find("cannot be written") != std::string::npos)
          ++warnings;
      });
  {
    FullDisk full;
    common::ScopedFileSystem scoped(full);
    for (int second = 0; second < 5; ++second) {
      reports->Record(Error("boom"), second);
      reports->Poll(second);
    }
    EXPECT_TRUE(reports->TakeUploads(10).empty());  // nothing on disk: nothing sent
  }
  engine::Log::Unsubscribe(id);
  EXPECT_EQ(warnings, 1);
  reports->Poll(11);
  EXPECT_NE(File().find("occurrences: 5\n"), std::string::npos);
  EXPECT_EQ(reports->TakeUploads(70).size(), 1u);
}

TEST_F(ErrorReportsTest, BeyondTheLimitTheReportSeenLongestAgoGoes) {
  auto reports = Open();
  auto signature = [](size_t i) {
    std::string s = "00000000000000" + std::to_string(10 + i);
    return s.substr(s.size() - 16);
  };
  for (size_t i = 0; i < ErrorReports::kKeep; ++i) {
    clock_ = std::to_string(10 + i) + " UTC";
    reports->Record(Error("e", signature(i).c_str()), 0);
  }
  clock_ = "99 UTC";
  reports->Record(Error("e", signature(0).c_str()), 0);  // seen again: now the newest
  reports->Record(Error("new", kSignature), 0);
  EXPECT_EQ(reports->Occurrences("error", signature(0)), 2u);
  EXPECT_EQ(reports->Occurrences("error", signature(1)), 0u);
  reports->Flush();
  EXPECT_FALSE(fs::exists(dir_ / ("error-" + signature(1) + ".txt")));
  EXPECT_EQ(
      static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())),
      ErrorReports::kKeep);
}

TEST_F(ErrorReportsTest, TheCrashReportsBookkeepingLeavesThemAlone) {
  {
    auto reports = Open();
    reports->Record(Error("boom"), 0);
  }
  common::AtomicReplace(dir_ / "20270104-110000-42.txt",
                        std::string_view("roomshell crash report\n"));
  const crash::CrashReportStore store(dir_);
  const auto found = store.Reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file.filename(), "20270104-110000-42.txt");
  EXPECT_TRUE(fs::exists(dir_ / "error-0123456789abcdef.txt"));
  EXPECT_TRUE(ErrorReports::IsReportName("hang-0123456789abcdef.txt"));
  for (const char* name : {"error-0123456789abcde.txt", "error-0123456789ABCDEF.txt",
                           "crash-0123456789abcdef.txt", "error-0123456789abcdef.txt.tmp"})
    EXPECT_FALSE(ErrorReports::IsReportName(name)) << name;
}

}  // namespace crash_test
