// How the tests' HTTP(S) servers answer a GET for a body that a client may
// ask for in part: "Range: bytes=N-" answered with 206 and Content-Range,
// "If-Range" compared with the ETag, and the faults a mobile link or an odd
// server brings (ranges ignored, the connection dropped after some bytes, a
// 206 for the wrong range). Counts the body bytes it hands to the socket.
// Build with the compile definitions of the system's cpp-httplib library.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/range_policy.h"

namespace test_support {

// The N of "bytes=N-"; false for anything else.
inline bool RangeStart(const std::string& header, uint64_t& start) {
  if (!header.starts_with("bytes=") || !header.ends_with("-")) return false;
  const char* first = header.data() + 6;
  const char* last = header.data() + header.size() - 1;
  const auto [end, error] = std::from_chars(first, last, start);
  return error == std::errc() && end == last;
}

inline void AnswerRanged(const httplib::Request& req, httplib::Response& res,
                         std::shared_ptr<const std::string> body, const RangePolicy& policy,
                         std::shared_ptr<std::atomic<uint64_t>> sent) {
  // The library would cut every answer to the parsed ranges itself, a 200
  // included; this answer decides alone. The request object is the
  // server's own, not a constant one.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (!policy.etag.empty()) res.set_header("ETag", policy.etag);
  res.set_header("Accept-Ranges", policy.honour_ranges ? "bytes" : "none");
  uint64_t start = 0;
  const std::string if_range = req.get_header_value("If-Range");
  const bool ranged = policy.honour_ranges && RangeStart(req.get_header_value("Range"), start) &&
                      (if_range.empty() || if_range == policy.etag);
  const uint64_t size = body->size();
  if (ranged && start >= size) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (!ranged) start = 0;
  uint64_t from = start;
  if (ranged) {
    from = static_cast<uint64_t>(std::clamp<int64_t>(
        static_cast<int64_t>(start) + policy.shift_range, 0, static_cast<int64_t>(size) - 1));
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
  }
  const uint64_t cut = policy.cut_after;
  res.set_content_provider(
      static_cast<size_t>(size - from), "application/octet-stream",
      [body, from, cut, sent](size_t offset, size_t length, httplib::DataSink& sink) {
        if (cut > 0 && offset >= cut) return false;  // the link drops here
        size_t n = std::min<size_t>(length, 64 * 1024);
        if (cut > 0) n = std::min<size_t>(n, static_cast<size_t>(cut - offset));
        // Counted before the write: the client may have the last byte (and
        // its test may look) before write returns.
        if (sent) sent->fetch_add(n);
        return sink.write(body->data() + from + offset, n);
      });
}

}  // namespace test_support
