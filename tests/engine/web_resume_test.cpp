// Download files continued with range requests, against a loopback server
// that answers ranges the way real servers and broken links do.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "engine/web_request.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/range_answer.h"

namespace {

using engine::WebRequest;
using Result = engine::WebRequest::Result;
using engine_test::EngineTest;
using engine_test::LoopbackServer;
using test_support::RangePolicy;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class WebResumeTest : public EngineTest {
 protected:
  WebResumeTest() : body_(std::make_shared<const std::string>(Pattern(300 * 1024))) {
    auto route = [this](const char* path, RangePolicy policy) {
      http_.server().Get(path, [this, policy](const httplib::Request& req, httplib::Response& res) {
        common::MutexLock lock(seen_mutex_);
        last_range_ = req.get_header_value("Range");
        last_if_range_ = req.get_header_value("If-Range");
        test_support::AnswerRanged(req, res, body_, policy, sent_);
      });
    };
    route("/ranged", RangePolicy{true, "\"v1\"", 0, 0});
    route("/whole", RangePolicy{false, "", 0, 0});
    route("/shifted", RangePolicy{true, "\"v1\"", 0, -10});
    route("/cut", RangePolicy{true, "\"v1\"", 100 * 1024, 0});
    http_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    http_.Start();
  }
  ~WebResumeTest() override { engine_.reset(); }

  std::shared_ptr<WebRequest> Fetch(const std::string& path, uint64_t offset,
                                    const std::string& validator) {
    auto request = WebRequest::Get(http_.Url(path));
    request->SetDownloadFile(file_, /*remove_on_abort_or_fail=*/false);
    request->ResumeDownloadFrom(offset, validator);
    request->Send();
    EXPECT_TRUE(engine().RunUntil([&] { return request->isDone(); }, 30'000));
    return request;
  }

  std::shared_ptr<const std::string> body_;
  std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
  // What the server's thread saw of the last request's headers.
  std::string LastRange() {
    common::MutexLock lock(seen_mutex_);
    return last_range_;
  }
  std::string LastIfRange() {
    common::MutexLock lock(seen_mutex_);
    return last_if_range_;
  }

  common::Mutex seen_mutex_;
  std::string last_range_ ROOMSHELL_GUARDED_BY(seen_mutex_);
  std::string last_if_range_ ROOMSHELL_GUARDED_BY(seen_mutex_);
  std::filesystem::path file_ = dir_.path() / "package.part";
  LoopbackServer<> http_;
};

// Whatever the server answers, the file ends up holding the body exactly,
// and what the request says it kept matches what went over the wire.
TEST_F(WebResumeTest, ContinuedDownloadsEndWithTheWholeBody) {
  struct Case {
    const char* path;
    uint64_t offset;
    const char* validator;
    uint64_t kept;  // resumedFrom() at the end
    const char* if_range_sent;
  };
  const uint64_t size = body_->size();
  for (const Case& c : {
           Case{"/ranged", 1000, "\"v1\"", 1000, "\"v1\""},  // continued
           Case{"/ranged", 1000, "", 1000, ""},              // no validator: Range alone
           Case{"/ranged", 1000, "\"v0\"", 0, "\"v0\""},     // changed since: sent whole
           Case{"/whole", 1000, "", 0, ""},                  // ranges ignored: sent whole
           Case{"/ranged", 0, "\"v1\"", 0, ""},              // nothing kept: plain GET
       }) {
    SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.offset));
    // The kept bytes, then bytes of a different download that must go.
    common::AtomicReplace(file_, body_->substr(0, c.offset) + std::string(5000, '#'));
    sent_->store(0);
    auto request = Fetch(c.path, c.offset, c.validator);
    EXPECT_EQ(request->result(), Result::Success) << request->error();
    EXPECT_EQ(request->resumedFrom(), c.kept);
    EXPECT_EQ(request->downloadedBytes(), size - c.kept);
    EXPECT_EQ(sent_->load(), size - c.kept);
    EXPECT_FLOAT_EQ(request->downloadProgress(), 1.0f);
    EXPECT_EQ(LastRange(), c.offset > 0 ? "bytes=" + std::to_string(c.offset) + "-" : "");
    EXPECT_EQ(LastIfRange(), c.if_range_sent);
    EXPECT_TRUE(common::ReadFile(file_) == *body_);
  }
}

// A link that drops mid-way leaves the bytes it brought; the next request
// asks only for the rest.
TEST_F(WebResumeTest, ADroppedTransferKeepsItsBytesForTheNextOne) {
  std::filesystem::remove(file_);
  auto first = Fetch("/cut", 0, "");
  EXPECT_EQ(first->result(), Result::ConnectionError);
  EXPECT_EQ(first->downloadedBytes(), 100u * 1024);
  EXPECT_EQ(first->GetResponseHeader("ETag"), "\"v1\"");
  ASSERT_EQ(std::filesystem::file_size(file_), 100u * 1024);

  auto second =
      Fetch("/ranged", std::filesystem::file_size(file_), first->GetResponseHeader("ETag"));
  EXPECT_EQ(second->result(), Result::Success) << second->error();
  EXPECT_EQ(second->resumedFrom(), 100u * 1024);
  EXPECT_EQ(second->downloadedBytes(), body_->size() - 100u * 1024);
  EXPECT_TRUE(common::ReadFile(file_) == *body_);
}

// Answers that cannot continue the file: a 206 for another range spoils
// what is kept (the file goes); an error page never lands in it.
TEST_F(WebResumeTest, AnswersThatDoNotContinueTheFileAreNotWrittenIntoIt) {
  const std::string kept = body_->substr(0, 2000);
  common::AtomicReplace(file_, kept);
  auto shifted = Fetch("/shifted", 2000, "\"v1\"");
  EXPECT_EQ(shifted->result(), Result::ConnectionError);
  EXPECT_EQ(shifted->error(), "Range answer does not continue the download");
  EXPECT_FALSE(std::filesystem::exists(file_));

  common::AtomicReplace(file_, kept);
  auto missing = Fetch("/missing", 2000, "");
  EXPECT_EQ(missing->result(), Result::ProtocolError);
  EXPECT_EQ(common::ReadFile(file_), kept);

  common::AtomicReplace(file_, *body_);
  auto beyond = Fetch("/ranged", body_->size(), "");
  EXPECT_EQ(beyond->result(), Result::ProtocolError);
  EXPECT_EQ(beyond->responseCode(), 416);
  EXPECT_TRUE(common::ReadFile(file_) == *body_);
}

TEST_F(WebResumeTest, ValidatorsCannotCarryHeaders) {
  auto request = WebRequest::Get(http_.Url("/ranged"));
  EXPECT_THROW(request->ResumeDownloadFrom(1, "\"v1\"\r\nX-Evil: 1"), common::ArgumentException);
}

}  // namespace
