/* Linkmond: the exported interface of the network-monitoring service module.
 *
 * The C interface of liblinkmond.so.1 (linkmond.dll on Windows): 29 of its 32
 * functions. It compiles as C99 and later and as C++11 and later. The three
 * functions that take and return C++ values are in linkmond.hpp, which
 * includes this header. Link with `pkg-config --libs linkmond` or CMake's
 * linkmond::linkmond.
 *
 * The service (startService) watches the network adapters on its own thread
 * every 3 s and publishes the current adapter's IPv4 address, DNS pair and
 * link state into the shared record "networkData" of the runtime directory
 * (LINKMOND_RUNTIME_DIR; else the system instance's /run/linkmond, always
 * for root and for other users once root has made it; else
 * $XDG_RUNTIME_DIR/linkmond; else /tmp/linkmond-<uid>; on Windows a scope
 * of kernel object names). Every process that loads the library reads that
 * record through the queries below without talking to the service. Changes
 * are announced to the thread groups "networkGroup" and "timeGroup"
 * (liblinkmond-client receives them in any program).
 *
 * The runtime directory is chosen once per process, at the first call that
 * needs it, and held open: one that appears later (root's /run/linkmond under
 * a user's running program) changes nothing for the process. No symlink on
 * its path is followed.
 *
 * Every function may be called from any thread of any process unless its
 * comment says otherwise; none throws. Only these wait for the service:
 * startService(true) for its start, stopService for its end (a cycle under
 * way finishes first), and in the service's process netGetAdapterCount and
 * netGetAdapterList while a scan rebuilds the list. Text returned as
 * const char* belongs to the library: never free it.
 *
 * The record is a file mapped into every process that loads the library. Its
 * owner (root, for the system instance) can truncate it in place; on Linux
 * the next query in any process then faults with SIGBUS, which ends a
 * process that does not handle it. The library installs no signal handler
 * of its own: a host that must survive that calls
 * linkmond_client_guard_record (liblinkmond-client) early, and the queries
 * answer from zeros until the service has made the record whole (at its next
 * cycle). On Windows the record is backed by the paging file and cannot
 * shrink.
 */
#ifndef LINKMOND_H
#define LINKMOND_H

/* The version of the library this header belongs to. MAJOR.MINOR.PATCH of the
 * release; LINKMOND_INTERFACE counts breaks of the exported interface and is
 * the number in the library's file name (liblinkmond.so.1). */
#define LINKMOND_VERSION_MAJOR 0
#define LINKMOND_VERSION_MINOR 1
#define LINKMOND_VERSION_PATCH 0
#define LINKMOND_VERSION_STRING "0.1.0"
#define LINKMOND_INTERFACE 1

#if defined(_WIN32)
/* Only the address types: with winsock2.h this header would clash with a
 * windows.h included before it (which brings the old winsock.h). Both
 * winsock headers include these two themselves, in either order. */
#include <inaddr.h>
#include <in6addr.h>
#else
#include <netinet/in.h>
#endif
#include <stdint.h>
#if !defined(__cplusplus)
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(LINKMOND_BUILDING)
#define LINKMOND_API __declspec(dllexport)
#else
#define LINKMOND_API __declspec(dllimport)
#endif
#else
#define LINKMOND_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Status queries ------------------------------------------------------
 * Each reads one field of the shared record afresh and returns it as it
 * stands. Addresses keep network byte order (the first octet at the lowest
 * address). When no record can be obtained (an unusable runtime directory,
 * say) every query answers with the record's initial values: cable
 * connected, WAN state and type (IPv4) 2, everything else zero. */
LINKMOND_API struct in_addr netGetLocalIP_ipv4(void);
LINKMOND_API struct in6_addr netGetLocalIP_ipv6(void);
LINKMOND_API int netGetNetworkErrorCode(void);
LINKMOND_API int netGetVPNStatus(void);
LINKMOND_API struct in_addr netGetWanGateway_ipv4(void);
LINKMOND_API struct in6_addr netGetWanGateway_ipv6(void);
LINKMOND_API int netGetWanIPMode(void);
LINKMOND_API struct in_addr netGetWanNetmask_ipv4(void);
LINKMOND_API struct in6_addr netGetWanNetmask_ipv6(void);
LINKMOND_API struct in_addr netGetWanPrimaryDNS_ipv4(void);
LINKMOND_API struct in6_addr netGetWanPrimaryDNS_ipv6(void);
LINKMOND_API struct in_addr netGetWanSecondaryDNS_ipv4(void);
LINKMOND_API struct in6_addr netGetWanSecondaryDNS_ipv6(void);
LINKMOND_API int netGetWanSta_ipv4(void);
LINKMOND_API int netGetWanSta_ipv6(void);
LINKMOND_API int netGetWanType_ipv4(void);
LINKMOND_API int netGetWanType_ipv6(void);
/* true: the current adapter's address is a valid local address. */
LINKMOND_API bool netIsCableConnected(void);
LINKMOND_API bool netIsIPConflictting_ipv4(void);
LINKMOND_API bool netIsIPConflictting_ipv6(void);
LINKMOND_API bool timeIsTrusted(void);

/* The hardware address as lower-case hex: 12 digits when separator is 0,
 * else six pairs joined by the separator (17 characters). While the service
 * runs, the record's mac octets; otherwise this machine's own address. The
 * text lives in one buffer per process that the next call overwrites: copy
 * it before calling again, and do not call this on two threads at once. */
LINKMOND_API const char* netGetMACText(char separator);

/* --- Service ---------------------------------------------------------------
 * startService starts the one service of this process on a thread of its own
 * and returns an opaque handle to it; a later call returns the same handle
 * and does nothing else (its flag is not used). The flag says whether to
 * wait for the start: with true, startService returns once the service's
 * start on its thread is over, so that the record already holds its task
 * (netServiceRuning gives 1), unless it refused to start because another
 * service writes the record, whose task then stays; with false it returns at
 * once and the start follows on the service's thread. Either way the first
 * scan runs afterwards on that thread, so the record and the adapter list
 * are filled a moment later (wait for MSG_ADAPTERS_CHANGED, 0xB0007).
 * stopService stops it; the record keeps its last values. Call both from
 * one thread, never at the same time as each other or as netGetAdapterCount
 * and netGetAdapterList in this process. A start that is refused (another
 * service writes the record, an unusable runtime directory) still returns
 * the handle; the library logs why, as every line it logs, to the process's
 * stderr or to the file LINKMOND_LOG_FILE names. Under systemd the service
 * reports readiness only when the host sets LINKMOND_NOTIFY=1 in its
 * environment before the start. */
LINKMOND_API void* startService(bool flag);
LINKMOND_API void stopService(void);
/* "Linkmond"; static text. */
LINKMOND_API const char* getServiceName(void);
/* Non-zero while the task stored in the record by a running service (in any
 * process) is alive. */
LINKMOND_API int netServiceRuning(void);
/* The number of adapter records (one per usable IPv4 address). Only in the
 * process that runs the service; 0 elsewhere and before the first scan. */
LINKMOND_API int netGetAdapterCount(void);

/* --- Notifications -----------------------------------------------------------
 * Each posts one message to its group ("networkGroup", "timeGroup") and
 * returns the number of members it reached, or -1 when no such group
 * exists or it is refused (another user's, or open to others; the rule of
 * linkmond-client.h); the number and both parameters go out exactly as
 * given. */
LINKMOND_API int PostNetworkGroupMessage(uint32_t message, uint32_t wParam, int32_t lParam);
LINKMOND_API int PostTimeGroupMessage(uint32_t message, uint32_t wParam, int32_t lParam);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The message numbers the service posts (the library has its own). */
#if !defined(LINKMOND_BUILDING)
#define MSG_TIME_CHANGED 0xB0001u     /* "timeGroup": local time was set (also when the clock refused) */
#define MSG_STATUS_CHANGED 0xB0002u   /* both groups: address, DNS pair or time changed */
#define MSG_NETWORK_UP 0xB0003u       /* "networkGroup": the link came up */
#define MSG_NETWORK_DOWN 0xB0004u     /* "networkGroup": the link went down */
#define MSG_ADAPTERS_CHANGED 0xB0007u /* "networkGroup": the adapter list changed */
#endif

#endif /* LINKMOND_H */
