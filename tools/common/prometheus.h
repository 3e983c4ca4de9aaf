// What the running service counts, in the Prometheus text exposition format:
// the counters of the service's metrics file and gauges of the state it
// publishes. linkmondctl metrics prints it; linkmond --metrics-file keeps it
// in a file for node_exporter's textfile collector.
#pragma once

#include <cstdint>
#include <string>

#include "service/metrics.h"

namespace tools {

// What the gauges show of the record and its keeper, as it stands now. Each
// reader fills it its own way: linkmondctl from the module it links, the
// daemon through the library's exports.
struct RecordReadings {
    bool serviceRunning = false;  // the service's task is alive
    bool linkUp = false;          // the record's cableConnected
    std::uint32_t localIpv4 = 0;  // the published address, network byte order
    bool keeperRunning = false;   // a keeper holds the record's keeper claim
};

// The text, from the counters of the metrics file and the readings.
std::string prometheusText(const service::ServiceMetrics& metrics, const RecordReadings& readings);

// Writes text to path so that a reader sees the old file or the new one,
// never a part: a file beside it, then renamed over it. Readable by all
// (0644: node_exporter runs as a user of its own). False with the reason.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string* why);

}  // namespace tools
