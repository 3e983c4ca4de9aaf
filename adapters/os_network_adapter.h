#pragma once

#include "adapters/adapter_info.h"
#include "host/service.h"

// The middle layer of the service class: it owns the adapter set.
class OsNetworkAdapter : public Service {
public:
    OsNetworkAdapter() = default;
    ~OsNetworkAdapter() override = default;
    bool onStart() override { return true; }
    void onStop() override {}

    NetworkAdapterList adapterList;
};
