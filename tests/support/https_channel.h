// A release channel for tests: an HTTPS server on loopback with a test CA
// made for the run, serving bytes put into it by path (range requests
// answered as test_support::AnswerRanged does) and answering redirects
// where told. The engine trusts the CA through its extra CA file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/encoding.h"
#include "tests/support/range_policy.h"

namespace httplib {
class SSLServer;
}

namespace roomshell {

namespace store_test {

class HttpsChannel {
 public:
  // Writes ca.pem, server.pem and server.key into `dir` and starts serving.
  explicit HttpsChannel(const std::filesystem::path& dir);
  ~HttpsChannel();
  HttpsChannel(const HttpsChannel&) = delete;
  HttpsChannel& operator=(const HttpsChannel&) = delete;

  // "https://127.0.0.1:<port>/game" (no trailing "/").
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }

  // Serves `bytes` at url() + "/" + path.
  void Put(const std::string& path, common::Bytes bytes);
  // Answers url() + "/" + path with a 302 to `location`.
  void Redirect(const std::string& path, const std::string& location);
  // Answers url() + "/" + path with a body that never ends: chunks sent
  // until the client goes away or the channel stops.
  void Endless(const std::string& path);
  // GET requests seen for url() + "/" + path.
  int Hits(const std::string& path) const;
  // Requests for `path` wait before they are answered until Release (or
  // the channel stops): what arrived meanwhile shows what a client asks for
  // at once.
  void Hold(const std::string& path);
  void Release();
  // How bytes put at `path` are answered: with ranges honoured or not, an
  // ETag (by default every body has one), cut after some bytes.
  void SetPolicy(const std::string& path, test_support::RangePolicy policy);
  // The next answer for `path` drops its connection after `bytes` bytes of
  // body, as a mobile link does.
  void CutOnce(const std::string& path, uint64_t bytes);
  // Body bytes of put paths handed to the network so far, every answer.
  uint64_t BytesSent() const { return sent_->load(); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string url_;
  std::string ca_file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> bodies_;
  std::map<std::string, test_support::RangePolicy> policies_;
  std::map<std::string, uint64_t> cuts_;
  std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::map<std::string, std::string> redirects_;
  std::map<std::string, bool> endless_;
  std::atomic<bool> stopping_{false};
  std::map<std::string, int> hits_;
  std::set<std::string> held_;
  std::condition_variable held_cv_;
};

}  // namespace store_test

}  // namespace roomshell
