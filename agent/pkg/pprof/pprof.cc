#include "agent/pkg/pprof/pprof.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/pkg/recovery/recovery.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "platform/strings/demangle.h"
#include "platform/thread/close_on_done.h"

namespace agent::pkg::pprof {
namespace {

using platform::Status;
namespace recovery = agent::pkg::recovery;

constexpr char kPrefix[] = "/debug/pprof/";
// The longest CPU profile a request may ask for: the request holds one of
// the server's threads and the profiler for all of it.
constexpr long kMaxProfileSeconds = 60;

// The first loopback address that `host` resolves to, in text form;
// refuses a name that resolves to anything else.
platform::Result<std::string> LoopbackAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Status::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  std::string chosen;
  bool other = false;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    bool loopback = false;
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    if (!loopback) other = true;
    if (loopback && chosen.empty()) chosen = buf;
  }
  freeaddrinfo(res);
  if (other || chosen.empty()) {
    return Status::Error("listen tcp " + host + ": not a loopback address");
  }
  return chosen;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SymbolFor(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  return platform::strings::Demangle(info.dli_sname);
}

void Index(const httplib::Request&, httplib::Response& res) {
  res.set_content(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nProfiles:<br>\n<table>\n"
      "<tr><td><a href='cmdline'>cmdline</a></td><td>The command line of the process.</td></tr>\n"
      "<tr><td><a href='profile'>profile</a></td><td>CPU profile. Add ?seconds=N (default 30)."
      "</td></tr>\n"
      "<tr><td><a href='symbol'>symbol</a></td><td>Symbol lookup of program counters.</td></tr>\n"
      "<tr><td>trace</td><td>Not available in this process.</td></tr>\n"
      "</table>\n</body></html>\n",
      "text/html; charset=utf-8");
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  std::string args = ReadFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(args, "text/plain; charset=utf-8");
}

void Symbol(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string query = req.method == "POST" ? req.body : "";
  if (query.empty() && req.method != "POST") {
    auto q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
  }
  std::string out = "num_symbols: 1\n";
  if (!query.empty()) {
    out.clear();
    size_t pos = 0;
    while (pos < query.size()) {
      size_t plus = query.find('+', pos);
      std::string word = query.substr(pos, plus - pos);
      pos = plus == std::string::npos ? query.size() : plus + 1;
      char* end = nullptr;
      uintptr_t addr = std::strtoull(word.c_str(), &end, 0);
      if (end == word.c_str() || *end != '\0') continue;
      std::string name = SymbolFor(addr);
      if (name.empty()) continue;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%#llx ", static_cast<unsigned long long>(addr));
      out += buf + name + "\n";
    }
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

void Trace(const httplib::Request&, httplib::Response& res) {
  res.status = 501;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("execution traces are not available: this process has no execution tracer\n",
                  "text/plain; charset=utf-8");
}

// One CPU profile at a time, for `seconds`, ended early by `stop`.
class Profiler {
 public:
  explicit Profiler(platform::Context stop) : stop_(std::move(stop)) {}
  void Serve(const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds")) {
      char* end = nullptr;
      const std::string v = req.get_param_value("seconds");
      seconds = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || seconds <= 0) seconds = 30;
    }
    if (seconds >= kMaxProfileSeconds) {
      Fail(res, 400,
           "profile duration exceeds the server's limit of " + std::to_string(kMaxProfileSeconds) +
               "s\n");
      return;
    }
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) {
      Fail(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
      return;
    }
    char path[] = "/tmp/agent-cpu-profile-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      Fail(res, 500, "Could not enable CPU profiling: cannot create the profile file\n");
      return;
    }
    close(fd);
    if (ProfilerStart(path) == 0) {
      std::remove(path);
      Fail(res, 500, "Could not enable CPU profiling: profiler refused to start\n");
      return;
    }
    stop_.WaitFor(std::chrono::seconds(seconds));
    ProfilerStop();
    std::string data = ReadFile(path);
    std::remove(path);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
  }

 private:
  static void Fail(httplib::Response& res, int code, const std::string& text) {
    res.status = code;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(text, "text/plain; charset=utf-8");
  }
  platform::Context stop_;
  std::mutex mu_;
};

// Serves on `svr` (already bound) until `ctx` ends, then shuts it down.
Status ServeHttpHandler(const platform::Context& ctx, httplib::Server& svr,
                        const platform::log_::Logger& log, platform::CancelFunc end_requests) {
  auto [group, cancel] = platform::WithCancel(ctx);
  Status serve_err;
  // `group` ends also when the server stops by itself (below): the shutdown
  // always runs.
  platform::thread::CloseOnDone shutdown(group, [&] {
    log.Info("shutting down pprof server");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Long requests (a CPU profile) end at once; the rest finish.
    end_requests();
    svr.stop();
  });
  log.Info("Starting to serve pprof");
  if (!svr.listen_after_bind() && !group.Done()) {
    serve_err = Status::Error("pprof server stopped serving");
  }
  cancel();
  shutdown.Stop();
  return serve_err;
}

}  // namespace

platform::Result<bool> GetFlag(const platform::kube::ClientConfig& rest_config,
                               std::shared_ptr<extension_framework::pkg::config::Config> config,
                               const std::string& name,
                               extension_framework::pkg::config::ReaderFactory readers) {
  auto builder = extension_framework::pkg::config::NewContextBuilder(config, rest_config);
  if (readers) builder.WithReaderFactory(readers);
  auto cc = builder.Build();
  auto pc = cc->PelagonContext();
  if (!pc.ok()) return Status::Wrap("could not get pelagon context: ", pc.status());
  extension_framework::pkg::config::ReaderFactory make =
      readers ? readers
              : extension_framework::pkg::config::ReaderFactory(
                    extension_framework::pkg::pelagon::KubeReaderFromConfig);
  auto reader = make(rest_config);
  if (!reader.ok()) return Status::Wrap("error creating client: ", reader.status());
  // A one-off read at start-up, before any context exists.
  auto value = (*pc)->GetFeatureFlag(platform::Context::Background(), **reader, name);
  if (!value.ok()) return Status::Wrap("error getting feature flag: ", value.status());
  return value->has_value() && **value == "enabled";
}

Runnable Server(platform::log_::Logger log, std::string address,
                std::function<void(int port)> on_listen) {
  return [log = std::move(log), address = std::move(address),
          on_listen = std::move(on_listen)](const platform::Context& ctx) -> Status {
    const size_t colon = address.rfind(':');
    const std::string host = address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    return recovery::CatchPanic([&]() -> Status {
      log.WithField("host", host).WithField("port", port).Info("starting pprof server");
      struct Ending {
        const platform::log_::Logger& log;
        ~Ending() { log.Info("ending pprof server"); }
      } ending{log};

      auto [requests, end_requests] = platform::WithCancel(ctx);
      Profiler profiler(requests);
      httplib::Server svr;
      svr.set_read_timeout(std::chrono::seconds(30));
      // No SO_REUSEPORT: a port in use must fail the listen, not be shared.
      svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      });
      svr.Get("/debug/pprof/cmdline", Cmdline);
      svr.Get("/debug/pprof/profile",
              [&](const httplib::Request& q, httplib::Response& r) { profiler.Serve(q, r); });
      svr.Get("/debug/pprof/symbol", Symbol);
      svr.Post("/debug/pprof/symbol", Symbol);
      svr.Get("/debug/pprof/trace", Trace);
      svr.Get(R"(/debug/pprof/(.*))", [](const httplib::Request& q, httplib::Response& r) {
        if (q.matches[1].str().empty()) {
          Index(q, r);
          return;
        }
        r.status = 404;
        r.set_content("Unknown profile\n", "text/plain; charset=utf-8");
      });

      auto bind = [&]() -> platform::Result<int> {
        auto ip = LoopbackAddress(host);
        if (!ip.ok()) return ip.status();
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
          return Status::Error("listen tcp " + address + ": invalid port");
        }
        if (p == 0) {
          int got = svr.bind_to_any_port(*ip);
          if (got <= 0) return Status::Error("listen tcp " + address + ": bind failed");
          return got;
        }
        if (!svr.bind_to_port(*ip, static_cast<int>(p))) {
          return Status::Error("listen tcp " + *ip + ":" + port + ": bind: address already in use");
        }
        return static_cast<int>(p);
      };
      auto bound = bind();
      if (!bound.ok()) return Status::Wrap("could not listen on pprof port: ", bound.status());
      if (on_listen) on_listen(*bound);
      return ServeHttpHandler(ctx, svr, log, end_requests);
    });
  };
}

}  // namespace agent::pkg::pprof
