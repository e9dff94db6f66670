#ifndef TEST_CLUSTER_PROMTOOL_H_
#define TEST_CLUSTER_PROMTOOL_H_

// `promtool check metrics` over a scrape, for the tests of the metrics
// endpoints. scripts/setup installs promtool (Debian package prometheus),
// so a machine without it fails these checks rather than skipping them.

#include <string>

#include "platform/status/status.h"

namespace test::cluster {

// OK when promtool accepts `exposition` (the text of a /metrics answer);
// otherwise an error with what promtool said, or that it is missing.
platform::Status PromtoolCheckMetrics(const std::string& exposition);

}  // namespace test::cluster

#endif  // TEST_CLUSTER_PROMTOOL_H_
