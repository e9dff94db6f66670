#ifndef TEST_BENCH_ARGS_H_
#define TEST_BENCH_ARGS_H_

// The command line the cluster benchmarks share: a count, and optionally a
// cluster and namespace that already hold the data (as the comparison driver
// gives them), in which case the benchmark neither starts a cluster nor
// makes data.

#include <string>

#include "platform/status/status.h"

namespace test::bench {

struct Args {
  // Objects to make, or expected in `namespace_`.
  int count = 0;
  // Admin kubeconfig of a running cluster; empty: start a test cluster.
  std::string kubeconfig;
  // The namespace holding the data (with `kubeconfig`).
  std::string namespace_;
};

// Reads "[count] [--kubeconfig FILE --namespace NS]"; count defaults to
// `default_count`. Fails on anything else.
platform::Result<Args> ParseArgs(int argc, char** argv, int default_count);

}  // namespace test::bench

#endif  // TEST_BENCH_ARGS_H_
