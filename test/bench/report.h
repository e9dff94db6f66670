#ifndef TEST_BENCH_REPORT_H_
#define TEST_BENCH_REPORT_H_

// How a benchmark program ends on an error of its set-up.

#include <cstdio>
#include <string>

#include "platform/status/status.h"

namespace test::bench {

// Prints "<what>: <message>" to standard error; returns the exit code 1.
inline int Fail(const std::string& what, const platform::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), s.message().c_str());
  return 1;
}

}  // namespace test::bench

#endif  // TEST_BENCH_REPORT_H_
