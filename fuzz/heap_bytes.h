// What the process holds on its heap, for targets that check that a decoder
// keeps what it builds in proportion to its input: the sanitizer allocator's
// count of live bytes (libFuzzer builds always run under AddressSanitizer);
// 0 where no sanitizer counts, which turns the checks off.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ROOMSHELL_FUZZ_HEAP_BYTES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROOMSHELL_FUZZ_HEAP_BYTES 1
#endif
#endif
#ifdef ROOMSHELL_FUZZ_HEAP_BYTES
#include <sanitizer/allocator_interface.h>
#endif

namespace roomshell::fuzz {

inline size_t HeapBytes() {
#ifdef ROOMSHELL_FUZZ_HEAP_BYTES
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

// Whether what a decoder left on the heap since `before` stays within
// `factor` times its budget. The budget counts a value as 64 bytes and texts
// and byte arrays by their length; a value takes at most about four times
// that once built (an empty object held in an object), so 8 leaves room and
// still catches a decoder that builds without counting.
inline bool HeapWithin(size_t before, size_t budget, size_t factor = 8) {
  const size_t now = HeapBytes();
  return now <= before || now - before <= factor * budget;
}

}  // namespace roomshell::fuzz
