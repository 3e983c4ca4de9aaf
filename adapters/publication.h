// Choosing the current adapter and publishing it into the shared record.
// networkService's members of the same names delegate here.
#pragma once

#include "adapters/adapter_info.h"
#include "state/shared_net_info.h"

bool updateCurrentAdapter(NetworkAdapterList& adapters, SharedNetInfo* netInfo);
bool publishAdapter(SharedNetInfo* netInfo, const AdapterInfo& current);

// A fixed public DNS resolver, appended to a DNS list shorter than two.
inline constexpr const char* FALLBACK_DNS_SERVER = "8.8.8.8";
