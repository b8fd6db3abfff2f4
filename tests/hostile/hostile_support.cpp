/*
 * Measures memory growth of the running process and serves filler bodies over loopback HTTP. The
 * measure takes a starting size when constructed and subtracts it from a later peak, which comes
 * from the kernel's counters or, under a sanitizer, from a sampling thread. The server runs one
 * background thread that accepts a peer, reads its request, sends head and filler, then closes it.
 * That thread shares only atomics with its owner, and its waits are short polls, so setting the
 * stop flag lets the destructor join it soon.
 */
#include "tests/hostile/hostile_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
// The sanitizers' own allocator statistics (their runtimes define it; GCC
// ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hostile_test {

#ifndef HOSTILE_SANITIZED
namespace {

// A "Vm...:" line of /proc/self/status, in bytes; 0 when absent.
size_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a longer key with the same start is not taken. For
    // "VmRSS:    2048 kB" the number parser skips the blanks and stops at " kB", giving 2048 *
    // 1024 = 2097152.
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace
#endif

PeakMemoryGrowth::PeakMemoryGrowth() {
#ifdef HOSTILE_SANITIZED
  start_ = __sanitizer_get_current_allocated_bytes();
  sampled_peak_ = start_;
  // Started only after both starting values are set, since the thread compares against the peak at
  // once. It is then the peak's only writer, so a separate load and store lose no update.
  sampler_ = std::thread([this] {
    while (!stop_.load()) {
      const size_t now = __sanitizer_get_current_allocated_bytes();
      if (now > sampled_peak_.load()) sampled_peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
#else
  // "5" resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The temporary stream above is closed by now, so the reset has been written before the starting
  // size is read.
  start_ = StatusBytes("VmRSS");
#endif
}

PeakMemoryGrowth::~PeakMemoryGrowth() {
  stop_ = true;
  // Without a sampler there is nothing to join; with one, destroying the thread unjoined would
  // terminate the process.
  if (sampler_.joinable()) sampler_.join();
}

size_t PeakMemoryGrowth::bytes() const {
#ifdef HOSTILE_SANITIZED
  // Includes the present value, because growth since the last sample would otherwise be missed.
  const size_t peak = std::max(sampled_peak_.load(), __sanitizer_get_current_allocated_bytes());
#else
  const size_t peak = StatusBytes("VmHWM");
#endif
  // The sizes are unsigned: a peak below the start would wrap to a huge growth, so it counts as 0.
  return peak > start_ ? peak - start_ : 0;
}

std::string Head(const std::string& status, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

int ListenOnLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind pick a free one; getsockname then writes the chosen
  // number back into this struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(a.sin_port);
  return fd;
}

StreamingHttpServer::StreamingHttpServer(Answer answer) : answer_(std::move(answer)) {
  // Listening comes before the thread starts, so the port is known and clients can queue as soon
  // as the constructor returns.
  listen_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

StreamingHttpServer::~StreamingHttpServer() {
  stop_ = true;
  // Joined before the listening socket is closed, as the thread still polls it until it sees the
  // flag.
  thread_.join();
  ::close(listen_);
}

std::string StreamingHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void StreamingHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int peer = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) continue;
    ++connections_;
    AnswerPeer(peer);
    ::close(peer);
  }
}

// Waits until the peer can take more; false once it went or the server stops.
bool StreamingHttpServer::WaitWritable(int peer) {
  while (!stop_) {
    pollfd p{peer, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0) return false;
    if (ready == 0) continue;
    return (p.revents & (POLLERR | POLLHUP)) == 0;
  }
  return false;
}

bool ReadHttpRequest(int peer, const std::atomic<bool>& stop, std::chrono::milliseconds within) {
  std::string in;
  // Stays at the maximum until the head is complete, which keeps the loop reading.
  size_t want = std::string::npos;
  char buf[4096];
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (in.size() < want && !stop && std::chrono::steady_clock::now() < give_up) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    // Searches everything gathered so far, so an empty line split across two reads is still found.
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos && want == std::string::npos) {
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const size_t at = in.find(name);
        // 16 is the length of either spelling with its colon and space; a match past the head
        // belongs to the body and is ignored.
        if (at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
      }
      // With the empty line found at 60 and a length of 5, the request is complete at 60 + 4 + 5 =
      // 69 bytes.
      want = head + 4 + length;
    }
  }
  return true;
}

void StreamingHttpServer::AnswerPeer(int peer) {
  if (!ReadHttpRequest(peer, stop_)) return;

  auto send_all = [&](const char* data, size_t size) {
    for (size_t at = 0; at < size;) {
      if (!WaitWritable(peer)) return false;
      // The flag keeps a vanished peer from raising SIGPIPE, which would by default kill the
      // process; the send fails instead. It may also take only part, so the loop advances by what
      // was accepted.
      const ssize_t n = ::send(peer, data + at, size - at, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  if (!send_all(answer_.head.data(), answer_.head.size())) return;

  const std::vector<char> filler(64 * 1024, 'x');
  for (uint64_t left = answer_.body_bytes; left > 0 && !stop_;) {
    // Without trickle, a body of 100000 bytes goes out as 65536 and then 34464.
    const size_t piece = answer_.trickle.count() > 0
                             ? 1
                             : static_cast<size_t>(std::min<uint64_t>(left, filler.size()));
    if (!send_all(filler.data(), piece)) return;
    sent_ += piece;
    left -= piece;
    if (answer_.trickle.count() > 0) {
      // Sleep in short steps, watching for the peer going away.
      const auto next = std::chrono::steady_clock::now() + answer_.trickle;
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        char buf[4096];
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
          // Zero means the peer closed its side; any bytes it sent instead are discarded.
          if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        }
      }
    }
  }
}

}  // namespace hostile_test
