// Thin bodies of the status-query exports. The field queries never throw.
#include "api/linkmond.h"
#include "state/status_queries.h"

// Each query forwards to the function of the same name in state and returns its result unchanged.
// The state:: prefix is essential: without it the call would find the export itself and recurse.
// There is no snapshot across calls, so an address and a netmask fetched one after the other may
// come from different updates of the record.
LINKMOND_API in_addr netGetLocalIP_ipv4() { return state::netGetLocalIP_ipv4(); }
LINKMOND_API in6_addr netGetLocalIP_ipv6() { return state::netGetLocalIP_ipv6(); }
LINKMOND_API int netGetNetworkErrorCode() { return state::netGetNetworkErrorCode(); }
LINKMOND_API int netGetVPNStatus() { return state::netGetVPNStatus(); }
LINKMOND_API in_addr netGetWanGateway_ipv4() { return state::netGetWanGateway_ipv4(); }
LINKMOND_API in6_addr netGetWanGateway_ipv6() { return state::netGetWanGateway_ipv6(); }
LINKMOND_API int netGetWanIPMode() { return state::netGetWanIPMode(); }
LINKMOND_API in_addr netGetWanNetmask_ipv4() { return state::netGetWanNetmask_ipv4(); }
LINKMOND_API in6_addr netGetWanNetmask_ipv6() { return state::netGetWanNetmask_ipv6(); }
LINKMOND_API in_addr netGetWanPrimaryDNS_ipv4() { return state::netGetWanPrimaryDNS_ipv4(); }
LINKMOND_API in6_addr netGetWanPrimaryDNS_ipv6() { return state::netGetWanPrimaryDNS_ipv6(); }
LINKMOND_API in_addr netGetWanSecondaryDNS_ipv4() { return state::netGetWanSecondaryDNS_ipv4(); }
LINKMOND_API in6_addr netGetWanSecondaryDNS_ipv6() { return state::netGetWanSecondaryDNS_ipv6(); }
LINKMOND_API int netGetWanSta_ipv4() { return state::netGetWanSta_ipv4(); }
LINKMOND_API int netGetWanSta_ipv6() { return state::netGetWanSta_ipv6(); }
LINKMOND_API int netGetWanType_ipv4() { return state::netGetWanType_ipv4(); }
LINKMOND_API int netGetWanType_ipv6() { return state::netGetWanType_ipv6(); }
LINKMOND_API bool netIsCableConnected() { return state::netIsCableConnected(); }
LINKMOND_API bool netIsIPConflictting_ipv4() { return state::netIsIPConflictting_ipv4(); }
LINKMOND_API bool netIsIPConflictting_ipv6() { return state::netIsIPConflictting_ipv6(); }
LINKMOND_API bool timeIsTrusted() { return state::timeIsTrusted(); }
// Unlike the field queries above, this one has a try block, because an exception must not reach a
// C caller.
LINKMOND_API const char* netGetMACText(char separator) {
    try {
        return state::netGetMACText(separator);
    } catch (...) {
        // A literal gives the caller readable text instead of null; its length of 0 tells failure
        // from the 12 or 17 characters of a real address.
        return "";
    }
}
