#ifndef TEST_CLUSTER_HTTP_H_
#define TEST_CLUSTER_HTTP_H_

// A minimal HTTP(S) client for the cluster harness and its tests. The
// harness cannot use the project's Kubernetes client (it is what that client
// is tested against), so it speaks HTTP through libcurl directly.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace test::cluster {

// Files that identify the server and the caller. Empty members are not used
// (a plain http:// server needs none).
struct TlsFiles {
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
};

// One response.
struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Requests go to `base_url` (e.g. "https://127.0.0.1:6443") followed by
  // their path.
  HttpClient(std::string base_url, TlsFiles tls);

  // Sends one request. `content_type` is only sent with a body. A response
  // of any status is a value; only transport failures are errors.
  platform::Result<HttpResponse> Do(
      std::string_view method, std::string_view path, std::string_view body = {},
      std::string_view content_type = "application/json",
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Streams a GET response (a watch) into `on_data` chunk by chunk until it
  // returns false or the server ends the response, and returns the response
  // status. Stopping through `on_data` is not an error; running past
  // `timeout` is.
  platform::Result<long> Stream(std::string_view path,
                                const std::function<bool(std::string_view)>& on_data,
                                std::chrono::milliseconds timeout) const;

 private:
  std::string base_url_;
  TlsFiles tls_;
};

}  // namespace test::cluster

#endif  // TEST_CLUSTER_HTTP_H_
