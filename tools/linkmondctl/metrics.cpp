// linkmondctl metrics: what the running service counts, in the Prometheus
// text exposition format, read from the metrics file the service's process
// keeps in its runtime directory.
#include <iostream>
#include <string>

#include "service/metrics.h"
#include "tools/common/prometheus.h"
#include "tools/linkmondctl/commands.h"

namespace {

void runMetrics() {
    service::ServiceMetrics m;
    std::string why;
    if (!service::readMetricsFile(&m, &why)) {
        std::cerr << "linkmondctl metrics: " << why << '\n';
        throw CLI::RuntimeError(1);
    }
    std::cout << tools::prometheusText(m);
    std::cout.flush();
}

}  // namespace

void addMetricsCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("metrics", "Print what the running service counts, in the Prometheus text format");
    cmd->callback(runMetrics);
}
