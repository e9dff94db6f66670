#ifndef PLATFORM_KUBE_METRICS_H_
#define PLATFORM_KUBE_METRICS_H_

// The Kubernetes client's request metrics. The transports of the process
// share its engines, so the metrics are the process's: every request of
// every client is counted here.

#include <prometheus/registry.h>

#include <chrono>
#include <memory>
#include <string>

namespace platform::kube {

// The registry that holds rest_client_requests_total{code,method,host},
// rest_client_request_duration_seconds{verb,host} and
// rest_client_undecodable_objects_total{group,kind}; a metrics endpoint
// serves it besides its own.
std::shared_ptr<prometheus::Registry> ClientMetricsRegistry();

// The code of a request its caller cancelled before any answer came; counted
// as "<cancelled>", apart from the failures to answer ("<error>"), so that
// the failures mean the API server.
inline constexpr int kCancelledCode = -1;

// Counts one request to `host` (host and port) by its HTTP `method` and the
// answer's status `code` (0 when none came: "<error>"; kCancelledCode), and
// its latency: to the whole answer of a request, to the head of a stream's.
void RecordRequest(const std::string& method, const std::string& host, int code,
                   std::chrono::steady_clock::duration latency);

// Counts one object of a watch or a listing that could not be decoded and
// was skipped, in rest_client_undecodable_objects_total{group,kind}, by the
// group of its apiVersion and its kind (the API server's, so as few values
// as the kinds it serves).
void RecordUndecodableObject(const std::string& api_version, const std::string& kind);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_METRICS_H_
