// Shared by the hostile-server tests: a measure of how far the process's
// peak memory rose, and an HTTP server on loopback that answers with a body
// far longer than any bound, or one that trickles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace hostile_test {

// What a hostile answer may cost the process at most, over its size before.
inline constexpr size_t kMemoryBudget = 100'000'000;

// How far the process's peak memory rose above its size when this was made.
// Ordinarily the peak resident size (VmHWM, reset for the measure through
// /proc/self/clear_refs) over the resident size at the start. Under the
// sanitizers, whose shadow memory grows with every byte touched, the heap in
// use as their allocator counts it, sampled every millisecond.
class PeakMemoryGrowth {
 public:
  PeakMemoryGrowth();
  ~PeakMemoryGrowth();
  PeakMemoryGrowth(const PeakMemoryGrowth&) = delete;
  PeakMemoryGrowth& operator=(const PeakMemoryGrowth&) = delete;

  size_t bytes() const;

 private:
  size_t start_ = 0;
  std::atomic<size_t> sampled_peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// A listening TCP socket on a free loopback port, whose number goes to
// `port`; throws std::runtime_error when none can be had.
int ListenOnLoopback(uint16_t& port);

// Reads one HTTP request from `peer`: its head and as many body bytes as
// its Content-Length announces. Returns once it has them, when `stop` is
// set or after `within` (true), or when the peer closes or fails (false);
// what was read is not kept.
bool ReadHttpRequest(int peer, const std::atomic<bool>& stop,
                     std::chrono::milliseconds within = std::chrono::seconds(10));

// Answers each request (one connection at a time; the request's head and
// announced body are read first) with `head` verbatim and then a body of
// filler: `body_bytes` of it as fast as the peer takes them, or, with
// `trickle` set, one byte per `trickle`. Stops sending when the peer goes.
class StreamingHttpServer {
 public:
  struct Answer {
    std::string head;  // status line and headers, ending in an empty line
    uint64_t body_bytes = 0;
    std::chrono::milliseconds trickle{0};
  };

  explicit StreamingHttpServer(Answer answer);
  ~StreamingHttpServer();
  StreamingHttpServer(const StreamingHttpServer&) = delete;
  StreamingHttpServer& operator=(const StreamingHttpServer&) = delete;

  std::string Url(const std::string& path) const;
  // Body bytes taken by the peers so far, all connections together.
  uint64_t sent() const { return sent_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void AnswerPeer(int peer);
  bool WaitWritable(int peer);

  Answer answer_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A plain answer head: the status line, any further header lines (each
// ending in CRLF), "Connection: close" and the empty line.
std::string Head(const std::string& status, const std::string& headers = "");

}  // namespace hostile_test
