// linkmondctl metrics: what the running service counts, in the Prometheus
// text exposition format, read from the metrics file the service's process
// keeps in its runtime directory.
#include <iostream>
#include <string>

#include "host/named_object.h"
#include "keeper/fields.h"
#include "service/metrics.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"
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
    // The readings from the module this tool links; the daemon takes the
    // same through the library's exports.
    tools::RecordReadings r;
    r.serviceRunning = state::serviceTaskRunning();
    if (getSharedNetInfo() != nullptr) {
        r.linkUp = state::netIsCableConnected();
        r.localIpv4 = state::netGetLocalIP_ipv4().s_addr;
    }
    r.keeperRunning = GetNamedObjectWriter(keeper::KEEPER_CLAIM_NAME).held;
    std::cout << tools::prometheusText(m, r);
    std::cout.flush();
}

}  // namespace

void addMetricsCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("metrics", "Print what the running service counts, in the Prometheus text format");
    cmd->callback(runMetrics);
}
