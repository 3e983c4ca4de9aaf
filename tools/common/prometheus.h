// What the running service counts, in the Prometheus text exposition format:
// the counters of the service's metrics file and gauges of the state it
// publishes. linkmondctl metrics prints it; linkmond --metrics-file keeps it
// in a file for node_exporter's textfile collector.
#pragma once

#include <string>

#include "service/metrics.h"

namespace tools {

// The text, from the counters and the record as it stands now.
std::string prometheusText(const service::ServiceMetrics& metrics);

// Writes text to path so that a reader sees the old file or the new one,
// never a part: a file beside it, then renamed over it. Readable by all
// (0644: node_exporter runs as a user of its own). False with the reason.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string* why);

}  // namespace tools
