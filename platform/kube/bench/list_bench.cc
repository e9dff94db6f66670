// Lists 50,000 ConfigMaps of about 1 KB from an API server and reports the
// peak memory against the bytes of JSON received, and the list throughput
// against `kubectl get --raw` of the same pages.
//
//   list_bench <kubeconfig> [count]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"

namespace kube = platform::kube;
using platform::Context;

namespace {

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
constexpr char kNamespace[] = "bench-list";

long ProcStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets the peak resident size so that VmHWM measures the list alone.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof(b), "%%%02X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: list_bench <kubeconfig> [count]\n";
    return 2;
  }
  std::string kubeconfig = argv[1];
  int count = argc > 2 ? std::stoi(argv[2]) : 50000;
  auto cfg = kube::LoadClientConfig(kubeconfig);
  if (!cfg.ok()) {
    std::cerr << cfg.status().message() << "\n";
    return 1;
  }
  cfg->qps = -1;
  auto client = kube::NewClient(*cfg);
  if (!client.ok()) {
    std::cerr << client.status().message() << "\n";
    return 1;
  }
  Context ctx = Context::Background();
  kube::Unstructured ns(kube::Json{
      {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}});
  auto made = (*client)->Create(ctx, {"", "v1", "namespaces"}, "", ns);
  if (!made.ok() && !kube::IsAlreadyExists(made.status())) {
    std::cerr << made.status().message() << "\n";
    return 1;
  }
  // Fill the namespace (idempotent across runs).
  std::string payload(900, 'x');
  std::atomic<int> next{0}, failed{0};
  auto start_fill = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 32; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        kube::Unstructured cm(kube::Json{
            {"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", "cm-" + std::to_string(i)}, {"labels", {{"bench", "list"}}}}},
            {"data", {{"payload", payload}}}});
        auto r = (*client)->Create(ctx, kConfigMaps, kNamespace, cm);
        if (!r.ok() && !kube::IsAlreadyExists(r.status())) ++failed;
      }
    });
  }
  for (auto& t : workers) t.join();
  std::cout << "filled " << count << " ConfigMaps in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start_fill).count()
            << " s (" << failed << " failed)\n";

  // Our client, page by page; each page is dropped before the next.
  long rss_before = ProcStatusKb("VmRSS:");
  ResetPeak();
  kube::ListOptions o;
  o.limit = 500;
  size_t items = 0;
  std::vector<std::string> tokens{""};
  auto t0 = std::chrono::steady_clock::now();
  auto rv = (*client)->ListPages(ctx, kConfigMaps, kNamespace, o, [&](kube::UnstructuredList& p) {
    items += p.items.size();
    if (!p.continue_token.empty()) tokens.push_back(p.continue_token);
    return platform::Status();
  });
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = ProcStatusKb("VmHWM:");
  if (!rv.ok()) {
    std::cerr << rv.status().message() << "\n";
    return 1;
  }

  // kubectl of the same pages (a fresh list, page by page).
  size_t bytes = 0;
  int pages = 0;
  std::string cont;
  auto t1 = std::chrono::steady_clock::now();
  for (;;) {
    std::string path = std::string("/api/v1/namespaces/") + kNamespace + "/configmaps?limit=500";
    if (!cont.empty()) path += "&continue=" + Escape(cont);
    std::string body = Run("kubectl --kubeconfig '" + kubeconfig + "' get --raw '" + path + "'");
    bytes += body.size();
    ++pages;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) {
      std::cerr << "kubectl returned no JSON\n";
      return 1;
    }
    cont = j["metadata"].value("continue", "");
    if (cont.empty()) break;
  }
  double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  double mb = bytes / 1e6;
  std::cout << "items listed: " << items << " in " << pages << " pages, JSON received: " << mb
            << " MB\n";
  std::cout << "RSS before list: " << rss_before / 1024.0
            << " MiB, peak during list: " << peak / 1024.0
            << " MiB, peak growth: " << (peak - rss_before) / 1024.0 << " MiB\n";
  std::cout << "peak RSS / JSON bytes: " << (peak * 1024.0) / bytes
            << ", peak growth / JSON bytes: " << ((peak - rss_before) * 1024.0) / bytes << "\n";
  std::cout << "our list: " << ours << " s (" << mb / ours
            << " MB/s); kubectl get --raw: " << theirs << " s (" << mb / theirs
            << " MB/s); throughput ratio ours/kubectl: " << theirs / ours << "\n";
  return 0;
}
