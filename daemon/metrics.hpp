// qord's metrics in the Prometheus text format: what the daemon counts as it
// serves (request_metrics.hpp), what the access control refused, what each
// uid holds, and the instances a reader may see. Every label takes a
// bounded set of values.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "overview.hpp"
#include "request_metrics.hpp"

namespace qord {

// Everything one scrape shows.
struct MetricsScrape {
  double uptime_seconds = 0;
  double start_time = 0;  // Unix time
  std::vector<InstanceRow> instances;
  std::array<unsigned long long, kStateCount> state_changes{};
  const RequestMetrics *requests = nullptr;
  std::vector<UidUsage> usage;
};

// Per-instance series are kept for at most this many instances; the rest
// are counted in qord_instances_unlisted.
inline constexpr std::size_t kMaxInstanceSeries = 5000;
// Per-uid series for at most this many uids (those holding most
// connections); the rest are summed under uid="other".
inline constexpr std::size_t kMaxUidSeries = 32;

std::string render_metrics(const MetricsScrape &scrape);

}  // namespace qord
