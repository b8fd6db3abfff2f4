// How a test server answers requests for a body in part
// (test_support::AnswerRanged, tests/support/range_answer.h).
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

struct RangePolicy {
  bool honour_ranges = true;
  std::string etag;         // sent as ETag when not empty
  uint64_t cut_after = 0;   // drop the connection after this many body bytes; 0: never
  int64_t shift_range = 0;  // a 206 that starts this many bytes off the asked one
};

}  // namespace test_support
