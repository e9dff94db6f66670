#ifndef TEST_BENCH_MEMORY_H_
#define TEST_BENCH_MEMORY_H_

// The process's own memory figures, read from /proc and the allocator, for
// benchmark programs that report memory against the bytes they handled.

#include <cstddef>

namespace test::bench {

// The resident set size now (VmRSS), in bytes; -1 when unreadable.
long RSSBytes();

// The peak resident set size since start or the last ResetPeakRSS (VmHWM),
// in bytes; -1 when unreadable.
long PeakRSSBytes();

// Resets the peak resident set size to the current one, so that
// PeakRSSBytes measures what follows.
void ResetPeakRSS();

// Bytes of heap the allocator has handed out and not yet had back, after
// returning free memory to the system. Unlike RSS it does not count freed
// heap the allocator keeps for reuse.
size_t HeapInUseBytes();

}  // namespace test::bench

#endif  // TEST_BENCH_MEMORY_H_
