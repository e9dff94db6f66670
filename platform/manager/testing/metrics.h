#ifndef PLATFORM_MANAGER_TESTING_METRICS_H_
#define PLATFORM_MANAGER_TESTING_METRICS_H_

// Reading one series out of collected metric families, for tests.

#include <prometheus/metric_family.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::manager::testing {

// The value of the first series of `family` whose labels include `labels`:
// a counter's or gauge's value, a histogram's sample count; nullopt when
// there is none.
inline std::optional<double> Sample(const std::vector<prometheus::MetricFamily>& families,
                                    const std::string& family,
                                    const std::map<std::string, std::string>& labels = {}) {
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      size_t matched = 0;
      for (const auto& l : m.label) {
        auto it = labels.find(l.name);
        if (it != labels.end() && it->second == l.value) ++matched;
      }
      if (matched != labels.size()) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter:
          return m.counter.value;
        case prometheus::MetricType::Gauge:
          return m.gauge.value;
        case prometheus::MetricType::Histogram:
          return static_cast<double>(m.histogram.sample_count);
        default:
          return m.untyped.value;
      }
    }
  }
  return std::nullopt;
}

}  // namespace platform::manager::testing

#endif  // PLATFORM_MANAGER_TESTING_METRICS_H_
