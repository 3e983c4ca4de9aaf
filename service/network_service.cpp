#include "service/network_service.h"

#include "adapters/publication.h"
#include "platform/base.h"
#include "platform/metrics.h"
#include "service/messages.h"
#include "service/notify.h"

namespace {
const chMessageProc kMonitorCycle = static_cast<chMessageProc>(&networkService::onMonitorTimer);
}  // namespace

networkService::~networkService() { cleanupService(); }

bool networkService::onStart() {
    OsNetworkAdapter::onStart();
    netInfo = getSharedNetInfo();
    // Without a record the service still scans (the adapter list stays
    // available in this process) but publishes nothing and stores no task.
    if (netInfo != nullptr) storeSharedField(netInfo->serviceTaskId, etlGetCurrentTaskId());
    // The first cycle runs as soon as this thread is free, not after the
    // first interval; onStart itself never scans.
    hostThread().MsgAsyncCall(this, kMonitorCycle, MSG_ASYNC_SCAN, 0, 0, 0, nullptr, 0, nullptr);
    monitorTimer.SetTimer(MONITOR_INTERVAL_MS, this, kMonitorCycle);
    return true;
}

void networkService::onStop() {}

int networkService::onMonitorTimer(msgObject&) {
    platform::countMetric(platform::MetricEvent::Cycle);
    if (adapterList.scanAdapters() != 0) postNetworkGroupMessage(MSG_ADAPTERS_CHANGED, 0, 0);
    updateCurrentAdapter(netInfo);
    // For linkmondctl metrics; a runtime directory that cannot take the file
    // costs the readers their figures, never the cycle.
    platform::writeMetricsFile();
    return 1;
}

// Both answer false and touch nothing without a record.
bool networkService::updateCurrentAdapter(SharedNetInfo* info) { return ::updateCurrentAdapter(adapterList, info); }

bool networkService::publishAdapter(SharedNetInfo* info, const AdapterInfo& current) {
    return ::publishAdapter(info, current);
}
