// Choosing the current adapter and publishing it into the shared record.
// networkService's members of the same names delegate here.
#pragma once

#include <cstdint>

#include "adapters/adapter_info.h"
#include "adapters/explanation.h"
#include "state/shared_net_info.h"

// Run on the service thread only, after each scan.
//
// The current adapter is the one that carries the address published in
// localIpv4, as long as it has the MAC text of the preferred adapter (another
// address of the same adapter stays current); otherwise the preferred one
// takes over, which is logged once and re-announced with a link-up.
// Returns what publishAdapter returns; false without a record. When why is
// given it says which record was published and for what reason.
bool updateCurrentAdapter(NetworkAdapterList& adapters, SharedNetInfo* netInfo, CurrentChoice* why = nullptr);

// The choice updateCurrentAdapter makes for a published address (network
// byte order), without logging or writing anything: also what a tool shows.
CurrentChoice chooseCurrentAdapter(NetworkAdapterList& adapters, std::uint32_t publishedAddress);

// Writes the adapter's IPv4 address, DNS pair and link flag into the record
// and posts to "networkGroup" after each change it wrote: STATUS_CHANGED then
// NETWORK_DOWN when the record still held "LastLocalIp" and the address
// differs from it, else STATUS_CHANGED when address or DNS pair changed; then
// NETWORK_UP or NETWORK_DOWN when the link flag changed. True, or false when
// there is no record to write.
bool publishAdapter(SharedNetInfo* netInfo, const AdapterInfo& current);

// A fixed public DNS resolver, appended to a DNS list shorter than two.
inline constexpr const char* FALLBACK_DNS_SERVER = "8.8.8.8";
