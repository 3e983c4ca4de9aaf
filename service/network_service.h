#pragma once

#include <memory>

#include "adapters/os_network_adapter.h"
#include "platform/change_events.h"
#include "platform/thread.h"
#include "state/shared_net_info.h"

// The network service: once started, runs the monitoring cycle on its own
// host thread, once at once and then every MONITOR_INTERVAL_MS; and, unless
// change events are turned off, also soon after the OS reports a change.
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
    // Queue extra cycles on the host thread when the OS reports a change.
    // Made by onStart; the source goes first, so no event reaches a trigger
    // that is gone, and both go before the handler base does.
    std::unique_ptr<platform::ChangeTrigger> changeTrigger;
    std::unique_ptr<platform::ChangeSource> changeSource;
    void startChangeEvents();
};

inline constexpr const char* SERVICE_NAME = "Linkmond";
inline constexpr std::int64_t MONITOR_INTERVAL_MS = 3000;
