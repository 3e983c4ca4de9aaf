#pragma once

#include "adapters/os_network_adapter.h"
#include "platform/thread.h"
#include "state/shared_net_info.h"

class networkService : public OsNetworkAdapter {
public:
    networkService() = default;
    ~networkService() override = default;
    bool onStart() override;
    void onStop() override;

    int onMonitorTimer(msgObject& msg);
    bool updateCurrentAdapter(SharedNetInfo* info);
    bool publishAdapter(SharedNetInfo* info, const AdapterInfo& current);

private:
    SharedNetInfo* netInfo = nullptr;   // set once by onStart, host thread
    chThreadTimer monitorTimer;         // armed by onStart
};

inline constexpr const char* SERVICE_NAME = "Linkmond";
