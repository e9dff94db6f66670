#include "test/bench/memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace test::bench {
namespace {

// A "Key:   <n> kB" line of /proc/self/status, in bytes.
long StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) * 1024;
  }
  return -1;
}

}  // namespace

long RSSBytes() { return StatusBytes("VmRSS:"); }

long PeakRSSBytes() { return StatusBytes("VmHWM:"); }

void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t HeapInUseBytes() {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  // Arena chunks in use plus large blocks mapped on their own.
  return mi.uordblks + mi.hblkhd;
}

}  // namespace test::bench
