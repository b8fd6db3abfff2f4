/*
 * Runs the installer download as a coroutine on a stepped engine, against a loopback HTTP server,
 * and judges it by its callbacks, the files it leaves and the requests the server counted. Start
 * launches one run and collects its progress and its answer in the fixture, and the stepping
 * helpers then move virtual time until something happens or a limit passes. Timeouts of many
 * seconds thus cost little wall time. The server works on threads of its own, so what it shares
 * with the test is atomic or locked.
 */
#include "startup/apk_upgrade_downloader.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/stepping.h"

namespace roomshell {

namespace {

// Hashes with OpenSSL directly, so the expected digest does not come from the code under test.
// SHA-256 fills 32 bytes of the buffer, and `len` limits the hex text to those, giving 64 digits.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return common::HexLower({digest, len});
}

// A loopback HTTP server with the installer, a corrupted copy, and a route
// that sends the first bytes and then nothing until the test lets go.
class InstallerServer {
 public:
  // The routes capture `this` and run on server threads, so they are registered before listening
  // starts, and the destructor has to end those threads before the members go.
  explicit InstallerServer(std::string installer) : installer_(std::move(installer)) {
    server_.Get("/app.apk", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(installer_, "application/vnd.android.package-archive");
    });
    server_.Get("/corrupt.apk", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // A copy with one byte changed: the length is right and only the digest is wrong. installer_
      // itself stays good for the other routes.
      std::string body = installer_;
      body[body.size() / 2] ^= 0x55;
      res.set_content(body, "application/vnd.android.package-archive");
    });
    server_.Get("/stall.apk", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // Announces the full installer length, so the client goes on expecting bytes after the first
      // 1000.
      res.set_content_provider(installer_.size(), "application/vnd.android.package-archive",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(installer_.data(), kStallAfter);
                                 std::unique_lock lock(mu_);
                                 // Returning true without writing makes the library ask again at
                                 // the same offset, so the connection stays open and silent.
                                 // Waiting in 50 ms slices keeps this from spinning; once
                                 // released, false ends the response.
                                 cv_.wait_for(lock, std::chrono::milliseconds(50),
                                              [this] { return released_; });
                                 return !released_;
                               });
    });
    // Binding happens before the thread starts, so port_ is set and Url() is usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  // The stalled route is let go before the server stops, and the thread is joined last, because
  // destroying a joinable std::thread ends the process.
  ~InstallerServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }

  static constexpr size_t kStallAfter = 1000;

 private:
  std::string installer_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// package_ describes the good installer by default. A test that needs another size or destination
// changes it before Start, which fills in only the URL.
class ApkUpgradeDownloaderTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    runner_ = engine::GameObject::Create("runner")->AddComponent<engine_test::Host>();

    installer_ = std::string("PK\x03\x04", 4);
    // The numbers grow ("0;7919;15838;"), so the content has no repeating block and a lost or
    // doubled chunk could not go unnoticed. It ends just past 200 KiB.
    for (int i = 0; installer_.size() < 200 * 1024; ++i)
      installer_ += std::to_string(i * 7919) + ";";
    server_ = std::make_unique<InstallerServer>(installer_);
    package_.Sha256 = Sha256Hex(installer_);
    package_.Size = static_cast<int64_t>(installer_.size());
    package_.VersionCode = 42;
    destination_ = dir_.path() / "data" / "apk-update.apk";
    partial_ = destination_;
    partial_ += ".part";
  }

  engine::TaskHandle Start(const std::string& path) {
    package_.Url = server_->Url(path);
    return runner_->StartCoroutine(ApkUpgradeDownloader::Run(
        package_, destination_,
        [this](int64_t bytes, int64_t total) {
          progress_.push_back({bytes, total});
        },
        [this](std::optional<std::string> error) {
          // Counted instead of flagged, so that a second answer would show.
          ++done_calls_;
          error_ = std::move(error);
        }));
  }

  // The engine's connection pool goes first, so the server need not wait
  // for idle keep-alive connections to time out.
  void TearDown() override {
    engine_.reset();
    server_.reset();
  }

  // Steps frames until `pred` holds, for at most `seconds` of virtual time.
  // The file checks run on a worker thread, which the manual clock does not
  // wait for, so each frame leaves it a moment of wall time.
  bool RunUntil(const std::function<bool()>& pred, double seconds) {
    // Sixty frames make one virtual second: 20 seconds are at most 1200 frames, each with a 1 ms
    // pause.
    return test_support::StepUntil(
        *engine_, pred,
        {.frames = std::llround(seconds * 60), .pause = std::chrono::milliseconds(1)});
  }

  void RunToEnd() {
    // Gives up silently after 60 virtual seconds, so callers check done_calls_ themselves.
    RunUntil([this] { return done_calls_ > 0; }, 60);
  }

  // Steps frames until some bytes of the body have arrived.
  void RunUntilBytes() {
    // A report of zero bytes does not count, since it says nothing about the body.
    ASSERT_TRUE(RunUntil([this] { return !progress_.empty() && progress_.back().first > 0; }, 20));
  }

  // Runs every frame without pausing or stopping early, for tests that check what has or has not
  // happened after a given time.
  void Advance(double seconds) { engine_->RunFrames(std::llround(seconds * 60)); }

  std::shared_ptr<engine::Component> runner_;
  std::unique_ptr<InstallerServer> server_;
  std::string installer_;
  ApkUpgradePackage package_;
  std::filesystem::path destination_, partial_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
  int done_calls_ = 0;
  std::optional<std::string> error_;
};

TEST_F(ApkUpgradeDownloaderTest, DownloadsValidatesAndPublishes) {
  Start("/app.apk");
  RunToEnd();
  // Another second of frames gives a repeated answer the chance to appear before the count is
  // checked.
  Advance(1);
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(error_, std::nullopt);
  EXPECT_EQ(common::ReadFile(destination_), installer_);
  EXPECT_FALSE(std::filesystem::exists(partial_));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), std::make_pair(package_.Size, package_.Size));
  for (size_t i = 1; i < progress_.size(); ++i)
    EXPECT_LE(progress_[i - 1].first, progress_[i].first);
}

TEST_F(ApkUpgradeDownloaderTest, AValidInstallerIsReusedWithoutADownload) {
  common::AtomicReplace(destination_, installer_);
  Start("/app.apk");
  RunToEnd();
  Advance(1);
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(error_, std::nullopt);
  EXPECT_EQ(server_->hits(), 0);
  EXPECT_TRUE(progress_.empty());
}

TEST_F(ApkUpgradeDownloaderTest, FailedDownloadsLeaveNoPartialFileAndKeepTheOldOne) {
  // The first path delivers the right length with a wrong digest, the second has no route and gets
  // a 404. Both must end in the same error.
  for (const char* path : {"/corrupt.apk", "/missing.apk"}) {
    SCOPED_TRACE(path);
    // Its 18 bytes do not match the package, so it is not reused, yet a failed run must leave it
    // untouched.
    common::AtomicReplace(destination_, "an older installer");
    done_calls_ = 0;
    Start(path);
    RunToEnd();
    EXPECT_EQ(done_calls_, 1);
    EXPECT_EQ(error_, ApkUpgradeDownloader::kDownloadFailed);
    EXPECT_FALSE(std::filesystem::exists(partial_));
    EXPECT_EQ(common::ReadFile(destination_), "an older installer");
  }
}

TEST_F(ApkUpgradeDownloaderTest, AStalledDownloadIsAbortedAfterThirtySeconds) {
  Start("/stall.apk");
  RunUntilBytes();
  EXPECT_EQ(progress_.back(), std::make_pair(int64_t{InstallerServer::kStallAfter}, package_.Size));
  // Together the two steps bracket the limit: 29 seconds after the last bytes the download still
  // waits, and at 31 it has ended.
  Advance(29);
  EXPECT_EQ(done_calls_, 0);
  Advance(2);
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(error_, ApkUpgradeDownloader::kDownloadFailed);
  EXPECT_FALSE(std::filesystem::exists(partial_));
  EXPECT_FALSE(std::filesystem::exists(destination_));
}

TEST_F(ApkUpgradeDownloaderTest, ADownloadLongerThanTheInstallerStopsAtOnce) {
  // The stalling route sends more than this before it stops sending: the
  // download must end on the length, long before the stall rule could.
  package_.Size = InstallerServer::kStallAfter / 2;
  Start("/stall.apk");
  // The limit of 29 seconds lies below the stall limit of 30, so an end within it can only come
  // from the length.
  EXPECT_TRUE(RunUntil([this] { return done_calls_ > 0; }, 29));
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(error_, ApkUpgradeDownloader::kDownloadFailed);
  EXPECT_FALSE(std::filesystem::exists(partial_));
  EXPECT_FALSE(std::filesystem::exists(destination_));
  for (const auto& [bytes, total] : progress_) EXPECT_LE(bytes, total);
}

TEST_F(ApkUpgradeDownloaderTest, AnAbandonedDownloadCleansUpWithoutAnAnswer) {
  engine::TaskHandle task = Start("/stall.apk");
  RunUntilBytes();
  EXPECT_TRUE(std::filesystem::exists(partial_));
  runner_->StopCoroutine(task);
  // No frame runs between the stop and this check, so the partial file has to be removed while the
  // coroutine is being torn down, not in a later step.
  EXPECT_FALSE(std::filesystem::exists(partial_));
  Advance(1);
  EXPECT_EQ(done_calls_, 0);
}

TEST_F(ApkUpgradeDownloaderTest, AnUnwritableDestinationCannotBeSaved) {
  // A regular file takes the place of the parent folder, so neither the folder nor a file in it
  // can be created.
  common::AtomicReplace(dir_.path() / "data" / "blocker", "a file where a folder should be");
  destination_ = dir_.path() / "data" / "blocker" / "apk-update.apk";
  Start("/app.apk");
  RunToEnd();
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(error_, ApkUpgradeDownloader::kCannotSave);
  Advance(1);
  // The destination must fail before any request is sent; the extra second would let a late one
  // arrive.
  EXPECT_EQ(server_->hits(), 0);
}

}  // namespace

}  // namespace roomshell
