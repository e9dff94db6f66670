#include "platform/manager/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace platform::manager {
namespace {

// Both files are a few hundred bytes; more is not read.
constexpr std::streamsize kMaxRead = 64 << 10;

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(kMaxRead, '\0');
  in.read(s.data(), kMaxRead);
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

prometheus::MetricFamily One(const char* name, const char* help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The fields of <proc>/stat after the command name (which may hold spaces
// and parentheses): the state is the first, field 3 of proc(5).
std::vector<std::string> StatFields(const std::string& stat) {
  std::vector<std::string> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> Number(const std::vector<std::string>& fields, size_t proc_field) {
  // Field n of proc(5) is fields[n - 3].
  if (proc_field < 3 || fields.size() <= proc_field - 3) return std::nullopt;
  const std::string& f = fields[proc_field - 3];
  char* end = nullptr;
  const double v = std::strtod(f.c_str(), &end);
  if (end == f.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> BootTime(const std::string& proc_stat) {
  std::istringstream in(proc_stat);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      char* end = nullptr;
      const double v = std::strtod(line.c_str() + 6, &end);
      if (end != line.c_str() + 6) return v;
    }
  }
  return std::nullopt;
}

// Open descriptors: the entries of <proc>/fd, not counting the one that
// reads it.
std::optional<double> OpenFds(const std::string& proc) {
  DIR* d = opendir((proc + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  const std::string own = std::to_string(dirfd(d));
  double n = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++n;
  }
  closedir(d);
  return n;
}

// The soft limit of "Max open files" in <proc>/limits; none when unlimited.
std::optional<double> MaxFds(const std::string& limits) {
  constexpr std::string_view kLabel = "Max open files";
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kLabel, 0) != 0) continue;
    std::istringstream rest(line.substr(kLabel.size()));
    std::string soft;
    rest >> soft;
    char* end = nullptr;
    const double v = std::strtod(soft.c_str(), &end);
    if (end == soft.c_str() || *end != '\0') return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

ProcessCollector::ProcessCollector(std::string proc, std::string proc_stat)
    : proc_(std::move(proc)), proc_stat_(std::move(proc_stat)) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (auto stat = ReadSmall(proc_ + "/stat")) {
    const auto fields = StatFields(*stat);
    auto utime = Number(fields, 14);
    auto stime = Number(fields, 15);
    if (utime && stime && ticks > 0) {
      out.push_back(One("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.", MetricType::Counter,
                        (*utime + *stime) / ticks));
    }
    if (auto vsize = Number(fields, 23)) {
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricType::Gauge, *vsize));
    }
    if (auto rss = Number(fields, 24); rss && page > 0) {
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge, *rss * page));
    }
    auto start = Number(fields, 22);
    auto boot = BootTime(ReadSmall(proc_stat_).value_or(""));
    if (start && boot && ticks > 0) {
      out.push_back(One("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                        *boot + *start / ticks));
    }
  }
  if (auto fds = OpenFds(proc_)) {
    out.push_back(
        One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  if (auto max = MaxFds(ReadSmall(proc_ + "/limits").value_or(""))) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge, *max));
  }
  return out;
}

}  // namespace platform::manager
