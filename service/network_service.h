#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "adapters/os_network_adapter.h"
#include "platform/change_events.h"
#include "service/change_trigger.h"
#include "host/named_object.h"
#include "host/thread.h"
#include "state/shared_net_info.h"

// The network service: once started, runs the monitoring cycle on its own
// host thread, once at once and then every MONITOR_INTERVAL_MS; and, unless
// change events are turned off, also soon after the OS reports a change.
//
// The record has one writer: a service whose record another service writes
// already does not start (onStart logs who writes it and fails, so the
// framework ends the service; startService still returns the instance). A
// service whose record stops being the named one (the runtime directory was
// removed, the record replaced) says so and stops itself at its next cycle,
// so that a supervisor can start a service on the new record.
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
    // False, after one log line, once netInfo is no longer the record of
    // that name: the service then stops itself.
    bool keepsItsRecord();

    SharedNetInfo* netInfo = nullptr;  // set once by onStart, host thread
    // When the metrics file was last written, and the last announcement it
    // held. Host thread.
    std::chrono::steady_clock::time_point metricsWrittenAt{};
    std::int64_t metricsAnnouncedAt = -1;
    // Held from onStart to onStop: one service writes the record.
    chNamedObjectWriter recordWriter;  // host thread
    chThreadTimer monitorTimer;        // armed by onStart
    // Queue extra cycles on the host thread when the OS reports a change.
    // Made by onStart; the source goes first, so no event reaches a trigger
    // that is gone, and both go before the handler base does.
    std::unique_ptr<service::ChangeTrigger> changeTrigger;
    std::unique_ptr<platform::ChangeSource> changeSource;
    void startChangeEvents();
};

inline constexpr const char* SERVICE_NAME = "Linkmond";
inline constexpr std::int64_t MONITOR_INTERVAL_MS = 3000;
