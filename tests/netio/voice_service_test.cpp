/*
 * Drives the voice service over HTTP, first inside the test process and then as a child program.
 * The fixture starts the service on a directory inside a temporary one, and its upload and
 * download helpers reduce replies to plain values that a test can compare. A test sends a form,
 * fetches the stored message back and then looks at the files on disk, so both the replies and the
 * stored state are checked. The program tests take the addresses from the child's output, or only
 * its exit status when it should refuse to start.
 */
#include "tools/server/voice_service.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/net_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using room_server::VoiceService;

// The reference voice service spoken to with a plain HTTP client, as any
// client of it may.
class VoiceServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so service_.port() is useful only after start(); that
  // is why the client is created last. The five-second timeouts turn a hanging service into a
  // failed test.
  VoiceServiceTest() : service_(dir_.path() / "voice", "127.0.0.1", 0) {
    service_.start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", service_.port());
    client_->set_connection_timeout(5);
    client_->set_read_timeout(5);
    client_->set_write_timeout(5);
  }

  // Returns -1 when no reply arrived at all, which differs from any HTTP status. The test of an
  // oversized body relies on this, since a cut connection counts as a refusal there.
  int Upload(const httplib::MultipartFormDataItems& items) {
    auto res = client_->Post("/upload", items);
    return res ? res->status : -1;
  }
  int Upload(const std::string& name, const std::string& body) {
    return Upload({{"name", name, "", ""}, {"post", body, name, "application/octet-stream"}});
  }
  // Status and body of a download of `path` below the prefix.
  std::pair<int, std::string> Download(const std::string& path) {
    // The path is appended as given, so callers write the percent-escapes they want to test.
    auto res = client_->Get(("/voice/" + path).c_str());
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }
  // Walks the whole temporary directory and not just "voice", so a file written beside the
  // service's directory shows up too. Sorting is needed because directory iteration has no fixed
  // order.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file())
        out.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the service so that the directory is made first and removed last, after the
  // service that uses it is gone.
  engine_test::TempDir dir_;
  VoiceService service_;
  std::unique_ptr<httplib::Client> client_;  // once the service has its port
};

TEST_F(VoiceServiceTest, StoresThePostBodyUnderItsNameAndServesItBack) {
  EXPECT_EQ(service_.uploadUrl(),
            "http://127.0.0.1:" + std::to_string(service_.port()) + "/upload");
  EXPECT_EQ(service_.downloadPrefix(),
            "http://127.0.0.1:" + std::to_string(service_.port()) + "/voice/");

  // The explicit length keeps the bytes after the leading zero. It counts the 15 written bytes
  // plus the literal's closing zero, so the body also ends in a zero byte; the line break and
  // dashes resemble a multipart boundary.
  const std::string body("\x00\x01\xff binary \r\n--", 16);
  ASSERT_EQ(Upload("638700000000000123d1u1", body), 200);
  EXPECT_EQ(Download("638700000000000123d1u1"), (std::pair<int, std::string>{200, body}));
  EXPECT_EQ(Files(), std::vector<std::string>{"voice/638700000000000123d1u1"});

  // A later upload under the same name replaces the message.
  ASSERT_EQ(Upload("638700000000000123d1u1", "second"), 200);
  EXPECT_EQ(Download("638700000000000123d1u1").second, "second");
  // Names beyond ASCII arrive percent-encoded and are stored as they are.
  ASSERT_EQ(Upload("1桌玩家", "x"), 200);
  EXPECT_EQ(Download("1%E6%A1%8C%E7%8E%A9%E5%AE%B6"), (std::pair<int, std::string>{200, "x"}));
  EXPECT_EQ(Download("never-sent").first, 404);
}

TEST_F(VoiceServiceTest, RefusesNamesOutsideItsDirectoryAndMalformedForms) {
  // Must exist before the first request, because the counts at the end cover the whole test.
  nimbra::client::testing::LogCapture log;
  common::AtomicReplace(dir_.path() / "secret", std::string_view("outside"));
  const std::vector<std::string> names = {
      "",          ".",       "..",
      "../secret", "a/b",     "a\\b",
      ".hidden",   "x.tmp",   std::string("a\0b", 3),
      "tab\there", "del\x7f", std::string(VoiceService::kMaxNameBytes + 1, 'n'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(VoiceService::IsValidName(name));
    EXPECT_EQ(Upload(name, "evil"), 400);
  }
  // The longest permitted length passes, while one byte more is in the refused list above.
  EXPECT_TRUE(VoiceService::IsValidName(std::string(VoiceService::kMaxNameBytes, 'n')));
  EXPECT_TRUE(VoiceService::IsValidName("a.b"));

  // Forms without one of the two fields, or no form at all.
  EXPECT_EQ(Upload({{"name", "only-name", "", ""}}), 400);
  EXPECT_EQ(Upload({{"post", "only-post", "f", ""}}), 400);
  auto plain = client_->Post("/upload", "name=x&post=y", "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  // A body beyond the service's bound is refused (or the connection cut).
  EXPECT_NE(Upload("big", std::string(VoiceService::kMaxBodyBytes + 1, 'b')), 200);

  // Downloads that would leave the directory, raw or encoded.
  for (const char* path : {"..%2Fsecret", "%2E%2E/secret", "a%2Fb", ".hidden", "x.tmp", "%00"}) {
    SCOPED_TRACE(path);
    const auto [status, body] = Download(path);
    EXPECT_TRUE(status == 400 || status == 404) << status;
    EXPECT_NE(body, "outside");
  }
  // Only the file planted by the test is left, so no refused upload stored anything, not even a
  // temporary file.
  EXPECT_EQ(Files(), std::vector<std::string>{"secret"});
  // Each refusal is in the log, the body over the bound too.
  using nimbra::client::LoggerLevel;
  // Twelve names, the two incomplete forms and the form of the wrong type make 15 refusals.
  EXPECT_EQ(log.count(LoggerLevel::WARN, "voice: refused POST /upload with 400"),
            static_cast<int>(names.size()) + 3);
  EXPECT_EQ(log.count(LoggerLevel::WARN, "voice: refused POST /upload with 413"), 1);
  EXPECT_GE(log.count(LoggerLevel::WARN, "voice: refused GET /voice/"), 1);
}

// The program: `roomshell-server --voice-dir DIR` names the service's two
// addresses on its second line and serves them beside the room server.
TEST(VoiceServiceProgram, ServesBesideTheRoomServerAndNamesItsAddresses) {
  engine_test::TempDir dir;
  e2e::ChildProcess server({ROOMSHELL_SERVER_PATH, "--voice-dir", (dir.path() / "voice").string()},
                           dir.path() / "stderr.txt");
  ASSERT_TRUE(server.ReadLine().has_value());  // the room server's port
  const std::optional<std::string> line = server.ReadLine();
  ASSERT_TRUE(line.has_value());
  std::istringstream words(*line);
  std::string word, upload, prefix;
  // A line with too few words leaves upload or prefix empty, which the checks below report.
  words >> word >> upload >> prefix;
  EXPECT_EQ(word, "voice");
  ASSERT_TRUE(upload.starts_with("http://127.0.0.1:") && upload.ends_with("/upload")) << *line;
  ASSERT_TRUE(prefix.starts_with("http://127.0.0.1:") && prefix.ends_with("/voice/")) << *line;

  const std::string origin = upload.substr(0, upload.size() - std::string("/upload").size());
  httplib::Client client(origin);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto up = client.Post("/upload", httplib::MultipartFormDataItems{{"name", "m1", "", ""},
                                                                   {"post", "body", "m1", ""}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  auto down = client.Get("/voice/m1");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body, "body");
  EXPECT_EQ(common::ReadFile(dir.path() / "voice" / "m1"), "body");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(VoiceServiceProgram, RefusesAMissingOrUnusableDirectory) {
  engine_test::TempDir dir;
  // A regular file stands where a parent directory is needed, so "file/voice" cannot be created.
  common::AtomicReplace(dir.path() / "file", std::string_view("not a directory"));
  struct Case {
    std::vector<std::string> args;
    // 2 is expected for a missing or empty argument, 1 for a directory that cannot be used.
    int status;
  };
  const std::vector<Case> cases = {
      {{"--voice-dir"}, 2},
      {{"--voice-dir", ""}, 2},
      {{"--voice-dir", (dir.path() / "file" / "voice").string()}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ROOMSHELL_SERVER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    e2e::ChildProcess server(argv, dir.path() / "stderr.txt");
    EXPECT_EQ(server.Wait(std::chrono::seconds(20)), c.status);
  }
}

}  // namespace
