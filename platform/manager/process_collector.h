#ifndef PLATFORM_MANAGER_PROCESS_COLLECTOR_H_
#define PLATFORM_MANAGER_PROCESS_COLLECTOR_H_

// The process's own series, under the names every process exporter uses,
// read from /proc/self at each scrape.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace platform::manager {

class ProcessCollector : public prometheus::Collectable {
 public:
  // `proc` is the process's directory (/proc/self), `proc_stat` the
  // system's /proc/stat (for the boot time); tests name others.
  explicit ProcessCollector(std::string proc = "/proc/self", std::string proc_stat = "/proc/stat");

  // process_cpu_seconds_total, process_resident_memory_bytes,
  // process_virtual_memory_bytes, process_open_fds, process_max_fds and
  // process_start_time_seconds; a family whose source cannot be read is
  // left out.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string proc_;
  std::string proc_stat_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_PROCESS_COLLECTOR_H_
