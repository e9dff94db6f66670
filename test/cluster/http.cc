/*
 * Performs HTTP requests with libcurl, using a new easy handle for each, so requests share no
 * connection. NewHandle applies the common options and points curl's write callback at a Sink in
 * the caller's frame, which must outlive the transfer. Do collects the body in a string, while
 * Stream passes chunks on as they arrive.
 */
#include "test/cluster/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace test::cluster {
namespace {

using platform::Result;
using platform::Status;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Where a transfer's data goes: a buffer, or a callback that can stop it.
struct Sink {
  // Exactly one of buffer and on_data must be set: Write calls on_data unchecked when buffer is
  // null.
  std::string* buffer = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  // Tells a stop asked for by the callback from a genuine write error, as curl reports both with
  // the same code.
  bool stopped = false;
};

size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view chunk(data, size * n);
  if (sink->buffer != nullptr) {
    sink->buffer->append(chunk);
  } else if (!(*sink->on_data)(chunk)) {
    sink->stopped = true;
    return 0;  // aborts the transfer
  }
  return chunk.size();
}

Result<Curl> NewHandle(const std::string& url, const TlsFiles& tls,
                       std::chrono::milliseconds timeout, Sink* sink) {
  static std::once_flag once;
  // Global set-up has to happen once before any handle is made, even when several threads send
  // their first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl curl(curl_easy_init());
  if (!curl) return Status::Error("curl_easy_init failed");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The servers listen on loopback only; never go through a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The limit covers the whole transfer, connecting included, so it also bounds a watch. To curl,
  // 0 means no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  if (!tls.ca_path.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca_path.c_str());
  if (!tls.cert_path.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert_path.c_str());
  if (!tls.key_path.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key_path.c_str());
  return curl;
}

}  // namespace

HttpClient::HttpClient(std::string base_url, TlsFiles tls)
    : base_url_(std::move(base_url)), tls_(std::move(tls)) {}

Result<HttpResponse> HttpClient::Do(std::string_view method, std::string_view path,
                                    std::string_view body, std::string_view content_type,
                                    std::chrono::milliseconds timeout) const {
  HttpResponse response;
  Sink sink{.buffer = &response.body};
  std::string url = base_url_ + std::string(path);
  Result<Curl> curl = NewHandle(url, tls_, timeout, &sink);
  if (!curl.ok()) return curl.status();
  CURL* c = curl->get();
  std::string verb(method);
  // This changes only the verb; with a body, curl still follows its POST handling, whatever the
  // method is.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  Slist headers(curl_slist_append(nullptr, "Accept: application/json"));
  std::string type_header = "Content-Type: " + std::string(content_type);
  if (!body.empty()) {
    // The list is released before it is extended, so that reset does not free the nodes it is
    // about to own again.
    headers.reset(curl_slist_append(headers.release(), type_header.c_str()));
    // Unlike the other string options, this one keeps only the pointer, so body must stay valid
    // until the transfer ends. The size is given because a string_view need not end in a null
    // byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    return Status::Error(verb + " " + url + ": " + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<long> HttpClient::Stream(std::string_view path,
                                const std::function<bool(std::string_view)>& on_data,
                                std::chrono::milliseconds timeout) const {
  Sink sink{.on_data = &on_data};
  std::string url = base_url_ + std::string(path);
  Result<Curl> curl = NewHandle(url, tls_, timeout, &sink);
  if (!curl.ok()) return curl.status();
  CURL* c = curl->get();
  Slist headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
    return Status::Error("GET " + url + ": " + curl_easy_strerror(rc));
  }
  long status = 0;
  // The status line comes before the body, so the status is known even when the callback stopped
  // the transfer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace test::cluster
