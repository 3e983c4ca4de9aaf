#pragma once

#include "adapters/os_network_adapter.h"
#include "platform/thread.h"
#include "state/shared_net_info.h"

// The network service: once started, runs the monitoring cycle on its own
// host thread, once at once and then every MONITOR_INTERVAL_MS.
class networkService : public OsNetworkAdapter {
public:
    networkService() = default;
    // Stops the service first when it still runs, so that no cycle can be
    // running while the members go; after stopService that is a no-op.
    ~networkService() override;
    bool onStart() override;
    void onStop() override;

    // The monitoring cycle. Host thread only.
    int onMonitorTimer(msgObject& msg);
    bool updateCurrentAdapter(SharedNetInfo* info);
    bool publishAdapter(SharedNetInfo* info, const AdapterInfo& current);

private:
    SharedNetInfo* netInfo = nullptr;   // set once by onStart, host thread
    chThreadTimer monitorTimer;         // armed by onStart
};

inline constexpr const char* SERVICE_NAME = "Linkmond";
inline constexpr std::int64_t MONITOR_INTERVAL_MS = 3000;
