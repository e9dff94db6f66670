#ifndef TEST_BENCH_OBJECTS_H_
#define TEST_BENCH_OBJECTS_H_

// Makes a benchmark's data: the objects the benchmarks share, created many at
// a time in parallel through the API client.

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/status/status.h"

namespace test::bench {

// Creates `count` objects of `gvr` in `ns`, object i being make(i), from
// `threads` threads; objects that already exist count as made. Fails with the
// first error.
// Calls work(i) for i in [0, count) from `threads` threads; stops handing
// out work after the first error, which it returns.
platform::Status ForEachParallel(int count, const std::function<platform::Status(int)>& work,
                                 int threads = 32);

platform::Status CreateObjects(const platform::Context& ctx, platform::kube::Client& client,
                               const platform::kube::GroupVersionResource& gvr,
                               const std::string& ns, int count,
                               const std::function<platform::kube::Unstructured(int)>& make,
                               int threads = 32);

// Pod i of a typical workload: labels and one container with environment
// and resource requests; about 1.9 KB of JSON as listed, once the server has
// added its defaults and field ownership.
platform::kube::Unstructured BenchPod(int i);

// ConfigMap i: about 1 KB of data and a label.
platform::kube::Unstructured BenchConfigMap(int i);

}  // namespace test::bench

#endif  // TEST_BENCH_OBJECTS_H_
