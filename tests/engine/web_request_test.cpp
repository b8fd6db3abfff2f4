// Web requests against real HTTP and HTTPS servers on loopback and against
// file:// URLs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_certificates.h"

namespace {

using engine::WebRequest;
using Result = engine::WebRequest::Result;
using engine_test::EngineTest;
using engine_test::LoopbackServer;

// Runs requests end to end: fixtures start real servers on loopback, a test builds a request,
// sends it, steps the engine until the request reports done, and then checks result, error, body
// and files. Route handlers run on server threads, so slow routes wait on a shared gate and
// received form parts sit behind a mutex. One fixture serves plain HTTP, the other HTTPS with two
// certificate authorities. Both take the engine down before their servers go, since the engine may
// still hold kept-alive connections to them.
constexpr size_t kStreamSize = 256 * 1024;
constexpr size_t kFirstChunk = 64 * 1024;

// A finished request either succeeded with `text_or_error` as its body or
// failed to connect with it as its error, and then kept no body.
void ExpectOutcome(const WebRequest& request, bool ok, const std::string& text_or_error) {
  if (ok) {
    // The error text is streamed in so that an unexpected failure shows its reason in the test
    // log.
    EXPECT_EQ(request.result(), Result::Success) << request.error();
    EXPECT_EQ(request.text(), text_or_error);
  } else {
    // Only connection errors count as failure here. An HTTP error status gives ProtocolError and
    // would fail this check, so it can't be used as a case for this helper.
    EXPECT_EQ(request.result(), Result::ConnectionError);
    EXPECT_EQ(request.error(), text_or_error);
    EXPECT_TRUE(request.data().empty());
  }
}

// Holds the slow routes back until the test lets them go (or gives up).
class Gate {
 public:
  void Open() {
    {
      // The flag changes under the mutex, so a waiter can't find it false, miss the notification
      // and then sleep until its time runs out.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Wakes all waiters, because several handlers can be held at once, such as the two stalled
    // downloads of the dead-transfer test. The lock is already released, so they needn't block on
    // it again.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a gate opened before the wait, which returns at
    // once. The 10 s cap lets a server thread finish even if the test never opens the gate, so a
    // return doesn't prove that the gate is open.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Nothing sets this back to false: once opened, a gate no longer delays any later request in the
  // same test.
  bool open_ = false;
};

class WebRequestTest : public EngineTest {
 protected:
  // Registers the routes first and starts the server last. Handlers that capture this use the gate
  // or the received parts, so those members must outlive the server.
  WebRequestTest() {
    auto& s = http_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello world", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      // The total size is given up front, so the response announces its length and the client can
      // work out a progress fraction.
      res.set_content_provider(kStreamSize, "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The provider is called again with the offset reached so far.
                                 // The first call sends 65536 bytes; the second arrives at offset
                                 // 65536, waits for the gate and then sends the remaining 196608
                                 // in one piece.
                                 if (offset == kFirstChunk) gate_.Wait();
                                 std::string chunk(offset == 0 ? kFirstChunk : length, 'x');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    // n bytes of filler, announced with a length or sent chunked.
    s.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      // The full string is set as the content, so its length goes out in the header: n=10001 tells
      // the client 10001 before the first body byte.
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'z'),
                      "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
      const size_t n = std::stoul(req.get_param_value("n"));
      // Chunked sending announces no total, so a client can find out that the body is too long
      // only by counting. The provider runs after this handler has returned, hence n is captured
      // by value.
      res.set_chunked_content_provider("application/octet-stream",
                                       [n](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= n) {
                                           sink.done();
                                           return true;
                                         }
                                         // The last piece is cut to what is left: n=10000 goes out
                                         // as 14 chunks of 700, which is 9800, and one of 200. The
                                         // next call then has offset 10000 and ends the body.
                                         std::string chunk(std::min<size_t>(n - offset, 700), 'z');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    // A little, then nothing until the gate opens.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The first call, at offset 0, sends ten bytes. The
                                         // second, at offset 10, blocks, so the connection stays
                                         // open and silent after a valid start.
                                         if (offset > 0) {
                                           gate_.Wait();
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write("0123456789", 10);
                                       });
    });
    // Ten bytes, one every 300 ms: far below any speed floor, never silent.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 10) {
          sink.done();
          return true;
        }
        // Ten pauses of 300 ms make about 3 s in all, longer than the 2 s no-progress time of the
        // test that uses this route, while each single gap stays well below it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The offset equals the number of bytes already sent, so it also picks the next digit to
        // send.
        return sink.write(&"0123456789"[offset], 1);
      });
    });
    // Nothing for 1.5 s, then the whole answer, as a long poll answers.
    s.Get("/late", [](const httplib::Request&, httplib::Response& res) {
      // Must stay below that test's no-progress time of 2 s, or this answer would be cut off as
      // dead.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late answer", "text/plain");
    });
    // The client's port: the same for requests sent over one connection.
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    s.Post("/form", [this](const httplib::Request& req, httplib::Response& res) {
      // This runs on a server thread while the test body reads the list on its own, so both take
      // this mutex.
      std::lock_guard lock(received_mutex_);
      // The parts come from a map keyed by field name, so their order here is not the order of
      // sending. The test looks them up by name for that reason.
      for (const auto& [name, part] : req.files) received_.push_back(part);
      res.set_content("ok", "text/plain");
    });
    http_.Start();
  }
  ~WebRequestTest() override {
    // Comes first, so that a handler still waiting returns now instead of holding up the server's
    // shutdown for up to 10 s.
    gate_.Open();
    engine_.reset();  // closes the kept-alive connections before the server stops
  }

  std::string Url(const std::string& path) { return http_.Url(path); }

  // Sends the request unless the test has already done so, since a second Send throws, then runs
  // the engine until it is done. The assertion leaves only this helper: after a time-out the test
  // goes on, with the failure recorded.
  void Finish(const std::shared_ptr<WebRequest>& request) {
    if (!request->IsSent()) request->Send();
    ASSERT_TRUE(engine().RunUntil([&] { return request->isDone(); }, 30'000));
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order, and
  // handlers may use the gate and the received parts until the server has stopped.
  Gate gate_;
  std::mutex received_mutex_;
  std::vector<httplib::MultipartFormData> received_;
  LoopbackServer<> http_;
};

TEST_F(WebRequestTest, GetSucceedsWithBodyCodeHeadersAndFullProgress) {
  auto request = WebRequest::Get(Url("/hello"));
  EXPECT_FALSE(request->isDone());
  // InProgress is also the result of a request that has not been sent yet, so it doesn't show that
  // a transfer is running.
  EXPECT_EQ(request->result(), Result::InProgress);
  Finish(request);
  EXPECT_EQ(request->result(), Result::Success);
  EXPECT_EQ(request->responseCode(), 200);
  EXPECT_EQ(request->text(), "hello world");
  EXPECT_EQ(request->error(), "");
  // The server sets X-Test and the lookup asks for x-test: header names are matched without regard
  // to case.
  EXPECT_EQ(request->GetResponseHeader("x-test"), "yes");
  EXPECT_EQ(request->downloadedBytes(), 11u);
  EXPECT_EQ(request->downloadProgress(), 1.0f);
}

TEST_F(WebRequestTest, RedirectsAreFollowedUpToTheLimit) {
  auto request = WebRequest::Get(Url("/redirect"));
  // The limit counts redirects followed, so 1 is just enough for this single hop. The failure
  // cases below cover 0, where the same route fails.
  request->redirectLimit = 1;
  Finish(request);
  EXPECT_EQ(request->result(), Result::Success);
  EXPECT_EQ(request->text(), "hello world");
}

// One row of the failure table: what to request, with which limits, and the exact result, status
// and error text that must come back.
struct FailureCase {
  const char* name;
  std::string target;  // a path on the test server, or a whole URL
  // The one row with a non-zero value targets /slow and must end before the gate's 10 s cap lets
  // that answer through. Zero in the other rows leaves them to end for their own reasons.
  int timeout;
  int redirect_limit;
  Result result;
  // Zero where no HTTP status was received, as with a refused connection or a file URL. A redirect
  // stopped by the limit keeps its 302, although the result is a connection error.
  long code;
  std::string error;
};

// Test lists show the case's name rather than its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WebRequestFailureTest : public WebRequestTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WebRequestFailureTest, ReportsResultCodeAndError) {
  const FailureCase& c = GetParam();
  // A leading slash marks a path on the test server; anything else is passed on as a full URL,
  // which lets one table hold other ports and schemes.
  auto request = WebRequest::Get(c.target.starts_with("/") ? Url(c.target) : c.target);
  request->timeout = c.timeout;
  request->redirectLimit = c.redirect_limit;
  Finish(request);
  EXPECT_EQ(request->result(), c.result);
  EXPECT_EQ(request->responseCode(), c.code);
  EXPECT_EQ(request->error(), c.error);
}

// The rows separate the two kinds of failure: 404 is a complete answer and gives ProtocolError
// with the status line as its error, while the rest are connection errors with fixed texts. The
// last argument names each test after its row, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Failures, WebRequestFailureTest,
    ::testing::Values(FailureCase{"NotFound", "/missing", 0, 32, Result::ProtocolError, 404,
                                  "HTTP/1.1 404 Not Found"},
                      FailureCase{"RedirectWithLimitZero", "/redirect", 0, 0,
                                  Result::ConnectionError, 302, "Redirect limit exceeded"},
                      FailureCase{"Timeout", "/slow", 1, 32, Result::ConnectionError, 0,
                                  "Request timeout"},
                      FailureCase{"ConnectionRefused", "http://127.0.0.1:1/", 0, 32,
                                  Result::ConnectionError, 0, "Cannot connect to destination host"},
                      FailureCase{"MissingFile", "file:///nonexistent-engine-test/x", 0, 32,
                                  Result::ConnectionError, 0, "Cannot read file"},
                      FailureCase{"UnsupportedScheme", "gopher://127.0.0.1/", 0, 32,
                                  Result::ConnectionError, 0, "Unsupported protocol"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WebRequestTest, DownloadFileIsKeptOrRemovedAsAsked) {
  struct Case {
    const char* path;
    bool remove_on_fail;
    bool file_left;
    const char* content;
  };
  const auto file = dir_.path() / "download.part";
  // Success keeps the file even with removal asked for, because the flag concerns failures only. A
  // 404 removes it when asked; otherwise the file stays and holds the body of the error page.
  for (const Case& c :
       {Case{"/hello", true, true, "hello world"}, Case{"/missing", true, false, ""},
        Case{"/missing", false, true, "no such thing"}}) {
    // Old content is put there for each row, so a pass shows that the download replaced it and did
    // not append to it or leave it alone.
    common::AtomicReplace(file, std::string("previous content"));
    auto request = WebRequest::Get(Url(c.path));
    request->SetDownloadFile(file, c.remove_on_fail);
    Finish(request);
    // With a file as the target the body goes there and the in-memory data stays empty, whether
    // the request succeeds or not.
    EXPECT_TRUE(request->data().empty()) << c.path;
    // Stops here on a mismatch, before the content check below tries to read a file that is not
    // there.
    ASSERT_EQ(std::filesystem::exists(file), c.file_left) << c.path;
    if (c.file_left) {
      EXPECT_EQ(common::ReadFile(file), c.content) << c.path;
    }
  }
}

TEST_F(WebRequestTest, ProgressThenAbortRemovesTheFile) {
  const auto file = dir_.path() / "stream.part";
  auto request = WebRequest::Get(Url("/stream"));
  request->SetDownloadFile(file, true);
  request->Send();
  // The server sends 65536 bytes and then waits at the gate, so the count comes to rest at exactly
  // that value and the equality check below doesn't race with more data.
  ASSERT_TRUE(engine().RunUntil([&] { return request->downloadedBytes() >= kFirstChunk; }, 30'000));
  EXPECT_FALSE(request->isDone());
  EXPECT_EQ(request->downloadedBytes(), kFirstChunk);
  // The status is known from the response line on, before the body ends.
  EXPECT_EQ(request->responseCode(), 200);
  EXPECT_FLOAT_EQ(request->downloadProgress(), 0.25f);
  EXPECT_TRUE(std::filesystem::exists(file));

  request->Abort();
  // Checked without stepping the engine in between: Abort finishes the request, sets its error and
  // removes the partial file before it returns.
  EXPECT_TRUE(request->isDone());
  EXPECT_EQ(request->result(), Result::ConnectionError);
  EXPECT_EQ(request->error(), "Request aborted");
  EXPECT_FALSE(std::filesystem::exists(file));
  request->Abort();  // no effect once done
  EXPECT_EQ(request->error(), "Request aborted");
}

TEST_F(WebRequestTest, StreamedDownloadArrivesWhole) {
  // Opened before sending, so the second call of the stream provider doesn't wait and the whole
  // body flows.
  gate_.Open();
  const auto file = dir_.path() / "stream.bin";
  auto request = WebRequest::Get(Url("/stream"));
  request->SetDownloadFile(file, true);
  Finish(request);
  EXPECT_EQ(request->result(), Result::Success);
  EXPECT_EQ(std::filesystem::file_size(file), kStreamSize);
  EXPECT_EQ(request->downloadedBytes(), kStreamSize);
}

TEST_F(WebRequestTest, FileUrlsReadLocalFiles) {
  const auto source = dir_.path() / "install" / "secure" / "bootstrap.signed";
  common::AtomicReplace(source, std::string("signed manifest"));
  // The path is absolute and starts with a slash, so the URL has three slashes and an empty host
  // part.
  auto request = WebRequest::Get("file://" + source.string());
  Finish(request);
  EXPECT_EQ(request->result(), Result::Success);
  EXPECT_EQ(request->text(), "signed manifest");
  EXPECT_EQ(request->downloadProgress(), 1.0f);
}

// A body over the bound fails at the bound: one that announces too much
// before any of it is taken, one that does not where it crosses. Nothing of
// it is kept, in memory or on disk, even where a failed download's file
// would otherwise stay.
TEST_F(WebRequestTest, BodiesOverTheirBoundAreStoppedThereAndDropped) {
  // The bound is inclusive: a body of exactly 10000 bytes succeeds and one of 10001 fails, both
  // with and without an announced length.
  constexpr uint64_t kBound = 10'000;
  const struct {
    const char* path;
    bool to_file;
    bool succeeds;
    // Upper limit for the bytes counted as downloaded. It is 0 where the announced length alone is
    // enough to refuse the body, and the bound itself where the excess shows only during the
    // transfer.
    uint64_t most_taken;
  } cases[] = {
      {"/sized?n=10000", false, true, kBound},     {"/sized?n=10000", true, true, kBound},
      {"/chunked?n=10000", false, true, kBound},   {"/sized?n=10001", false, false, 0},
      {"/sized?n=10001", true, false, 0},          {"/chunked?n=10001", false, false, kBound},
      {"/chunked?n=5000000", true, false, kBound},
  };
  const auto file = dir_.path() / "bounded.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.to_file ? " to a file" : " in memory"));
    auto request = WebRequest::Get(Url(c.path));
    request->maxBodyBytes = kBound;
    // Passing false would normally keep a failed download's file, so its absence further down must
    // come from the bound and not from this flag.
    if (c.to_file) request->SetDownloadFile(file, /*remove_on_abort_or_fail=*/false);
    Finish(request);
    EXPECT_LE(request->downloadedBytes(), c.most_taken);
    if (c.succeeds) {
      EXPECT_EQ(request->result(), Result::Success);
      EXPECT_EQ(c.to_file ? std::filesystem::file_size(file) : request->data().size(), kBound);
    } else {
      EXPECT_EQ(request->result(), Result::ConnectionError);
      EXPECT_EQ(request->error(), "Response body exceeds the limit of 10000 bytes");
      EXPECT_TRUE(request->data().empty());
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Gives the next row a clean start, so a file left by a success can't be mistaken for one kept
    // by a failure. Removing an absent file is not an error here.
    std::filesystem::remove(file);
  }
}

// Every request ends once nothing has moved for the no-progress time, and
// only one that asks for it also below the speed floor: a slow trickle and
// an answer that comes after a silence shorter than the no-progress time
// (a long poll) both finish, side by side with the dead ones on one host.
// The times are shortened from 60 s and 30 s.
TEST_F(WebRequestTest, ADeadTransferEndsAndASlowOrLateOneFinishes) {
  auto options = engine_test::ManualOptions(dir_);
  // The two times differ so that each error text shows which rule ended the transfer: the silent
  // route ends after 2 s by the general rule, or after 1 s by the speed floor when the request
  // asks for it.
  options.web_no_progress_seconds = 2;
  options.web_stall_seconds = 1;
  // The times belong to the engine's options, so the engine is restarted with them before any
  // request is made.
  Restart(options);
  struct Case {
    const char* path;
    bool minimum_speed;
    bool ok;
    const char* text_or_error;
  };
  const Case cases[] = {
      {"/stall", false, false, "Transfer stalled: no data for 2 s"},
      {"/stall", true, false, "Transfer stalled: less than 1024 bytes/s for 1 s"},
      {"/trickle", false, true, "0123456789"},
      {"/late", false, true, "late answer"},
  };
  std::vector<std::shared_ptr<WebRequest>> requests;
  // All four are sent before any is waited for, so live and dead transfers to one host overlap and
  // a stalled one can be seen not to hurt its neighbours.
  for (const Case& c : cases) {
    requests.push_back(WebRequest::Get(Url(c.path)));
    requests.back()->minimumSpeed = c.minimum_speed;
    requests.back()->Send();
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].path) + (cases[i].minimum_speed ? " with a floor" : ""));
    // Already sent, so this only waits. Stepping the engine for one request moves the others along
    // too, and later ones may be done when their turn comes.
    Finish(requests[i]);
    EXPECT_EQ(requests[i]->result(), cases[i].ok ? Result::Success : Result::ConnectionError);
    EXPECT_EQ(cases[i].ok ? requests[i]->text() : requests[i]->error(), cases[i].text_or_error);
  }
  // Lets the stalled handlers end. It has to come after the checks, since opening the gate earlier
  // would complete the bodies that are meant to stall.
  gate_.Open();
}

TEST_F(WebRequestTest, PlainRequestsFollowNoRedirectToAFile) {
  // A file URL given directly is readable, as another test shows; what is refused here is reaching
  // one through a server's redirect.
  auto request = WebRequest::Get(Url("/to-file"));
  Finish(request);
  EXPECT_EQ(request->result(), Result::ConnectionError);
  EXPECT_EQ(request->error(), "Redirect refused: only http and https are followed");
  EXPECT_TRUE(request->data().empty());
}

// file:// URLs confined to the data folders, judged on the resolved path.
TEST_F(WebRequestTest, ConfinedFileUrlsReadOnlyInsideTheDataFolders) {
  namespace fs = std::filesystem;
  const fs::path install = dir_.path() / "install", data = dir_.path() / "data";
  // The name data2 begins with the full name of the data folder, so comparing paths as plain text
  // prefixes would wrongly let it in.
  const fs::path outside = dir_.path() / "outside", sibling = dir_.path() / "data2";
  common::AtomicReplace(install / "secure" / "a.txt", std::string("installed"));
  common::AtomicReplace(data / "sub" / "b.txt", std::string("persistent"));
  common::AtomicReplace(outside / "c.txt", std::string("secret"));
  common::AtomicReplace(sibling / "d.txt", std::string("secret"));
  // Three links: a file link and a folder link leading out of the data folder, and one outside
  // that leads back in. They tell a check of the resolved target from a check of the path as
  // written.
  fs::create_symlink(outside / "c.txt", data / "link.txt");
  fs::create_directory_symlink(outside, data / "dirlink");
  fs::create_symlink(data / "sub" / "b.txt", outside / "back.txt");
  const std::string in = "file://" + data.string(), out = "file://" + outside.string();
  const std::string refused = "File URL outside the data folders";
  // Dots are resolved before judging: data/sub/../sub/./b.txt stays inside, while
  // data/../outside/c.txt does not, also when the dots are written as %2e%2e. An absent file
  // outside gives the same refusal as an existing one; only inside does a missing file get its own
  // error.
  const struct {
    std::string url;
    std::string text_or_error;
    bool ok;
  } cases[] = {
      {"file://" + install.string() + "/secure/a.txt", "installed", true},
      {in + "/sub/b.txt", "persistent", true},
      {in + "/sub/../sub/./b.txt", "persistent", true},
      {"file://localhost" + data.string() + "/sub/b.txt", "persistent", true},
      {out + "/back.txt", "persistent", true},  // a link that leads in: judged where it leads
      {out + "/c.txt", refused, false},
      {in + "/../outside/c.txt", refused, false},
      {in + "/%2e%2e/outside/c.txt", refused, false},
      {in + "/link.txt", refused, false},
      {in + "/dirlink/c.txt", refused, false},
      {"file://" + sibling.string() + "/d.txt", refused, false},
      {"file://elsewhere" + data.string() + "/sub/b.txt", refused, false},
      {in + "/sub/b.txt%00.png", refused, false},
      {"file:///etc/hostname", refused, false},
      {out + "/missing.txt", refused, false},  // says nothing of what is outside
      {in + "/missing.txt", "Cannot read file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = WebRequest::Get(c.url);
    // Has to come before sending; the last check of this test shows that it throws on a request
    // already sent.
    request->RestrictFileUrlsToDataFolders();
    Finish(request);
    ExpectOutcome(*request, c.ok, c.text_or_error);
  }
  // Unconfined, the shell's own requests read any file they name.
  auto own = WebRequest::Get(out + "/c.txt");
  Finish(own);
  EXPECT_EQ(own->text(), "secret");
  EXPECT_THROW(own->RestrictFileUrlsToDataFolders(), common::InvalidOperationException);
}

TEST_F(WebRequestTest, IdleConnectionsAreReusedUntilClosed) {
  // Makes one full request and returns the client port that the server saw. An equal port in two
  // calls means the same connection served both.
  auto port = [this] {
    auto request = WebRequest::Get(Url("/port"));
    Finish(request);
    return request->text();
  };
  const std::string first = port();
  EXPECT_EQ(port(), first);  // kept alive and reused
  // Works on idle connections, and the one just used is idle because its request has finished.
  WebRequest::CloseIdleConnections();
  const std::string after = port();
  EXPECT_NE(after, first);  // a new connection
  // The new connection is kept alive in turn: closing the idle ones does not switch reuse off.
  EXPECT_EQ(port(), after);
}

TEST_F(WebRequestTest, MultipartPostDeliversFieldsAndFiles) {
  engine::WebForm form;
  form.AddField("user", "玩家");
  form.AddField("empty", "");
  // Bytes that break careless handling: a zero that would end a C string, a value that is not
  // valid UTF-8, and a line break followed by two dashes, which is how a multipart boundary
  // begins.
  const common::Bytes voice = {0x00, 0xff, 0x10, 0x0d, 0x0a, 0x2d, 0x2d};
  form.AddBinaryData("file", voice, "voice.amr", "audio/amr");
  // Without a file name and type the form supplies its own, checked below as file.dat and
  // application/octet-stream.
  form.AddBinaryData("blob", voice);
  auto request = WebRequest::Post(Url("/form"), form);
  Finish(request);
  ASSERT_EQ(request->result(), Result::Success);
  EXPECT_EQ(request->text(), "ok");

  std::lock_guard lock(received_mutex_);
  // The count matters for the empty field: a part that never arrived would also be found with
  // empty content, so only the total of four shows that it was sent.
  ASSERT_EQ(received_.size(), 4u);
  auto find = [&](const std::string& name) {
    for (const auto& part : received_) {
      if (part.name == name) return part;
    }
    // A name that is not found gives a blank part, so the comparisons below fail in the normal way
    // instead of reading past the list.
    return httplib::MultipartFormData{};
  };
  // Built from the iterator range, which keeps the zero byte at the front; building it from a
  // character pointer would give an empty string.
  const std::string voice_text(voice.begin(), voice.end());
  EXPECT_EQ(find("user").content, "玩家");
  EXPECT_EQ(find("user").filename, "");
  EXPECT_EQ(find("empty").content, "");
  EXPECT_EQ(find("file").content, voice_text);
  EXPECT_EQ(find("file").filename, "voice.amr");
  EXPECT_EQ(find("file").content_type, "audio/amr");
  EXPECT_EQ(find("blob").filename, "file.dat");
  EXPECT_EQ(find("blob").content_type, "application/octet-stream");
}

engine::Task FetchInTask(std::shared_ptr<WebRequest> request, std::string* seen) {
  // Yielding the request hands it to the engine, which sends it and resumes this coroutine once it
  // is done. The shared pointer is a by-value parameter and so lives in the coroutine's frame,
  // while the string is only pointed to and must outlive the task.
  co_yield request;
  *seen = request->text();
}

TEST_F(WebRequestTest, TaskYieldingARequestSendsItAndResumesWhenDone) {
  auto host = engine::GameObject::Create("host")->AddComponent<engine_test::Host>();
  auto request = WebRequest::Get(Url("/hello"));
  std::string seen;
  host->StartCoroutine(FetchInTask(request, &seen));
  // True without a step of the engine, so starting the coroutine runs it up to its first yield and
  // sends the request there.
  EXPECT_TRUE(request->IsSent());
  // Non-empty text is the sign that the task has resumed, which works because the body of this
  // route is not empty.
  ASSERT_TRUE(engine().RunUntil([&] { return !seen.empty(); }, 30'000));
  EXPECT_EQ(seen, "hello world");
}

TEST_F(WebRequestTest, MisuseIsRefused) {
  auto request = WebRequest::Get(Url("/hello"));
  request->Send();
  EXPECT_THROW(request->Send(), common::InvalidOperationException);
  // The target file is fixed at sending, so choosing one afterwards is refused like a second Send.
  EXPECT_THROW(request->SetDownloadFile(dir_.path() / "x", true),
               common::InvalidOperationException);
  request->Dispose();
  // Disposing of a request in flight finishes it at once, without a step of the engine.
  EXPECT_TRUE(request->isDone());
  auto fresh = WebRequest::Get(Url("/hello"));
  // A line break inside a header name could start a further header line in the request, so the
  // name is rejected when it is set and not later at sending.
  EXPECT_THROW(fresh->SetRequestHeader("Bad\r\nHeader", "x"), common::ArgumentException);
  fresh->Dispose();
  EXPECT_THROW(fresh->Send(), common::InvalidOperationException);
}

TEST_F(WebRequestTest, ShuttingTheEngineDownAbortsRequestsInFlight) {
  // The gate holds this route's answer back, so the request is still unfinished when the engine
  // goes away.
  auto request = WebRequest::Get(Url("/slow"));
  request->Send();
  engine().Step();
  // The request outlives the engine through the test's own pointer, and its final state must be
  // readable afterwards.
  engine_.reset();
  EXPECT_TRUE(request->isDone());
  EXPECT_EQ(request->result(), Result::ConnectionError);
  EXPECT_EQ(request->error(), "Request aborted");
  request->Abort();  // safe without an engine
}

// HTTPS: two servers whose certificates come from two different authorities.
class HttpsTest : public EngineTest {
 protected:
  // Members are set up in the order they are declared: authorities first, then the server
  // certificates they sign, then the servers that load those files. Reordering the declarations
  // would hand over credentials that don't exist yet.
  HttpsTest()
      : ca_one_(engine_test::MakeAuthority(dir_.path(), "ca-one")),
        ca_two_(engine_test::MakeAuthority(dir_.path(), "ca-two")),
        cert_one_(engine_test::MakeServer(dir_.path(), "server-one", ca_one_)),
        cert_two_(engine_test::MakeServer(dir_.path(), "server-two", ca_two_)),
        one_(cert_one_.cert_file.c_str(), cert_one_.key_file.c_str()),
        two_(cert_two_.cert_file.c_str(), cert_two_.key_file.c_str()) {
    for (auto* server : {&one_, &two_}) {
      server->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
      });
      server->Start();
    }
  }

  // Sends a request for the root page and returns it once done. It checks with EXPECT because the
  // fatal ASSERT form can't be used in a function that returns a value.
  std::shared_ptr<WebRequest> Fetch(LoopbackServer<httplib::SSLServer>& server) {
    auto request = WebRequest::Get(server.Url("/", "https"));
    request->Send();
    EXPECT_TRUE(engine().RunUntil([&] { return request->isDone(); }, 30'000));
    return request;
  }

  // Engine options with the given authorities as the system store and the extra file. A null
  // pointer leaves that option as the manual options set it.
  engine::EngineOptions With(const engine_test::Credential* system,
                             const engine_test::Credential* extra) {
    auto options = engine_test::ManualOptions(dir_);
    if (system) options.system_ca_file = system->cert_file.string();
    if (extra) options.extra_ca_file = extra->cert_file.string();
    return options;
  }

  ~HttpsTest() override { engine_.reset(); }

  engine_test::Credential ca_one_, ca_two_, cert_one_, cert_two_;
  LoopbackServer<httplib::SSLServer> one_, two_;
};

TEST_F(HttpsTest, UnknownAuthorityIsRejected) {
  // The fixture's engine runs with its default options and has been told of neither test
  // authority, so the handshake fails and no body arrives.
  auto request = Fetch(one_);
  EXPECT_EQ(request->result(), Result::ConnectionError);
  EXPECT_EQ(request->error(), "Unable to complete SSL connection");
  EXPECT_TRUE(request->text().empty());
}

TEST_F(HttpsTest, ExtraAuthorityIsTrusted) {
  Restart(With(nullptr, &ca_one_));
  auto request = Fetch(one_);
  EXPECT_EQ(request->result(), Result::Success) << request->error();
  EXPECT_EQ(request->text(), "secure");
}

// OpenSSL's "TRUSTED CERTIFICATE" form (a certificate with trust settings)
// is a CA file as good as the plain one, alone or mixed with plain ones.
TEST_F(HttpsTest, ExtraAuthorityInTheTrustedFormIsTrusted) {
  const auto trusted =
      engine_test::WriteTrustedForm(ca_one_.cert_file, dir_.path() / "ca-one-trusted.pem");
  // Makes sure that the helper really wrote the other PEM form; with a plain certificate the rest
  // of the test would pass without testing anything new.
  ASSERT_NE(common::ReadFile(trusted).find("-----BEGIN TRUSTED CERTIFICATE-----"),
            std::string::npos);
  const auto mixed = dir_.path() / "mixed.pem";
  // The plain certificate of the second authority comes first and the trusted form of the first
  // one after it, so both kinds must be read from one file.
  common::AtomicReplace(mixed, common::ReadFile(ca_two_.cert_file) + common::ReadFile(trusted));
  for (const auto& file : {trusted, mixed}) {
    SCOPED_TRACE(file.filename().string());
    auto options = engine_test::ManualOptions(dir_);
    options.extra_ca_file = file.string();
    Restart(options);
    auto request = Fetch(one_);
    EXPECT_EQ(request->result(), Result::Success) << request->error();
    EXPECT_EQ(request->text(), "secure");
    // A control for the first pass: the file with one certificate must not make the second server
    // acceptable, while the mixed file names both authorities.
    EXPECT_EQ(Fetch(two_)->result(), file == mixed ? Result::Success : Result::ConnectionError);
  }
}

TEST_F(HttpsTest, ExtraAuthorityAddsToTheSystemStore) {
  Restart(With(&ca_two_, nullptr));
  // With only the second authority in the system store, the first server is rejected. This is the
  // baseline that makes its success after the next restart meaningful.
  EXPECT_EQ(Fetch(one_)->result(), Result::ConnectionError);
  EXPECT_EQ(Fetch(two_)->result(), Result::Success);
  Restart(With(&ca_two_, &ca_one_));
  EXPECT_EQ(Fetch(one_)->result(), Result::Success);
  // Still accepted with an extra file in use, so that file is added to the system store and does
  // not take its place.
  EXPECT_EQ(Fetch(two_)->result(), Result::Success);
}

// Redirects between a plain and a secure server: never from https down to
// http, up from http to https is fine.
TEST_F(HttpsTest, RedirectsNeverLowerTheProtection) {
  Restart(With(nullptr, &ca_one_));
  LoopbackServer<> plain;
  // Counted on a server thread and read by the test, hence atomic.
  std::atomic<int> plain_hits{0};
  plain.server().Get("/plain", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("plain", "text/plain");
  });
  plain.server().Get("/up", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(one_.Url("/", "https"));
  });
  plain.Start();
  // Added here and not in the fixture, because its target is the address of the plain server,
  // which exists only in this test.
  one_.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.Url("/plain"));
  });
  one_.server().Get("/across",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/"); });
  one_.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  const std::string https_only = "Redirect refused: a request made over https follows https only";
  // Going up to https and staying on it by a relative redirect both succeed; going down to http or
  // to a file is refused. The row with the scheme in capitals shows that the rule does not depend
  // on how the URL spells it.
  const struct {
    std::string url;
    bool ok;
    std::string text_or_error;
  } cases[] = {
      {plain.Url("/up"), true, "secure"},
      {one_.Url("/across", "https"), true, "secure"},
      {one_.Url("/down", "https"), false, https_only},
      {"HTTPS://127.0.0.1:" + std::to_string(one_.port()) + "/down", false, https_only},
      {one_.Url("/file", "https"), false, https_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = WebRequest::Get(c.url);
    request->Send();
    ASSERT_TRUE(engine().RunUntil([&] { return request->isDone(); }, 30'000));
    ExpectOutcome(*request, c.ok, c.text_or_error);
  }
  // The refusal comes before the target is contacted: an error reported only after fetching the
  // page would leave a hit here.
  EXPECT_EQ(plain_hits, 0);
  engine_.reset();  // closes kept-alive connections before the plain server stops
}

TEST_F(HttpsTest, UnusableExtraAuthorityFileStopsTheEngineFromStarting) {
  // The fixture's own engine goes first, so that the last check can only see what the failed
  // constructions leave behind.
  engine_.reset();
  auto options = engine_test::ManualOptions(dir_);
  options.extra_ca_file = (dir_.path() / "absent.pem").string();
  EXPECT_THROW(engine::Engine{options}, common::FileNotFoundException);
  // This file exists and is readable but holds a private key and no certificate, which gives a
  // different exception from the missing file above.
  options.extra_ca_file = cert_one_.key_file.string();
  EXPECT_THROW(engine::Engine{options}, common::InvalidDataException);
  // A constructor that throws must not leave a half-built engine registered as the current one.
  EXPECT_EQ(engine::Engine::TryCurrent(), nullptr);
}

// A loopback port nothing listens on at the moment: bound and closed again.
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, which asks the system to choose a free one when binding.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  int port = 0;
  // After binding, getsockname writes the chosen port back into the same structure. If either call
  // fails the port stays 0, and the caller checks for that.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Requests sent together to a server that offers HTTP/2 (nginx, where it is
// installed) go side by side over one connection, as the start-up's
// package downloads do.
TEST_F(HttpsTest, RequestsToAServerOfferingHttp2ShareOneConnection) {
  const std::filesystem::path nginx = "/usr/sbin/nginx";
  if (!std::filesystem::exists(nginx)) GTEST_SKIP() << "nginx is not installed: no HTTP/2 server";
  const std::filesystem::path root = dir_.path() / "h2";
  std::filesystem::create_directories(root / "site");
  std::filesystem::create_directories(root / "logs");
  // Four files of 256 KiB, each filled with its own letter from a to d, so that the transfers are
  // long enough to overlap.
  for (int i = 0; i < 4; ++i)
    common::AtomicReplace(root / "site" / ("p" + std::to_string(i) + ".bin"),
                          std::string(256 * 1024, static_cast<char>('a' + i)));
  const int port = UnusedPort();
  ASSERT_GT(port, 0);
  // One process, no user switch, everything under the test's folder.
  const std::string conf =
      "daemon off; master_process off; pid " + (root / "nginx.pid").string() + "; error_log " +
      (root / "logs" / "error.log").string() +
      " warn; events {} http { log_format c '$connection $server_protocol $uri'; "
      "access_log " +
      (root / "logs" / "access.log").string() + " c; client_body_temp_path " +
      (root / "body").string() + "; server { listen 127.0.0.1:" + std::to_string(port) +
      " ssl http2; ssl_certificate " + cert_one_.cert_file.string() + "; ssl_certificate_key " +
      cert_one_.key_file.string() + "; location / { root " + (root / "site").string() + "; } } }\n";
  common::AtomicReplace(root / "nginx.conf", conf);
  // The last argument is the file whose text is shown if the server never starts to listen.
  e2e::ChildProcess server(
      {nginx.string(), "-p", root.string(), "-c", (root / "nginx.conf").string()},
      root / "nginx.err");
  bool listening = false;
  // The server needs a moment to start, so connecting is tried up to 500 times with 10 ms between
  // tries, about 5 s in all. It stops at the first success.
  for (int i = 0; i < 500 && !listening; ++i) {
    // A fresh socket for each try, since a socket's state after a failed connect can't be relied
    // on for another attempt.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening) << common::ReadFile(root / "nginx.err");

  Restart(With(nullptr, &ca_one_));
  std::vector<std::shared_ptr<WebRequest>> requests;
  // All four are sent before the engine is stepped, so no connection is open yet. The later
  // requests have to wait for the first one's connection to turn out to be shareable instead of
  // opening their own.
  for (int i = 0; i < 4; ++i) {
    requests.push_back(WebRequest::Get("https://127.0.0.1:" + std::to_string(port) + "/p" +
                                       std::to_string(i) + ".bin"));
    requests.back()->Send();
  }
  EXPECT_TRUE(engine().RunUntil(
      [&] {
        return std::all_of(requests.begin(), requests.end(),
                           [](const auto& r) { return r->isDone(); });
      },
      30'000));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[static_cast<size_t>(i)]->result(), Result::Success)
        << requests[static_cast<size_t>(i)]->error();
    EXPECT_EQ(requests[static_cast<size_t>(i)]->data().size(), 256u * 1024);
  }
  server.Signal(SIGTERM);
  // The log is read only after the process has ended, so that all its entries have been written.
  server.Wait();
  // Each answer's connection and protocol, as the server logged them.
  std::istringstream log(common::ReadFile(root / "logs" / "access.log"));
  std::vector<std::string> connections;
  std::string connection, protocol, uri;
  // Matches the log format in the configuration: three fields without spaces, so each round of the
  // loop takes one entry.
  while (log >> connection >> protocol >> uri) {
    EXPECT_EQ(protocol, "HTTP/2.0") << uri;
    connections.push_back(connection);
  }
  // One entry for each request. It also stops the test before the next check takes the first
  // element of an empty list.
  ASSERT_EQ(connections.size(), 4u);
  // All four entries carry the same connection number, so the requests shared one connection.
  // Equal protocols alone would not show that.
  EXPECT_EQ(std::count(connections.begin(), connections.end(), connections[0]), 4)
      << testing::PrintToString(connections);
}

}  // namespace
