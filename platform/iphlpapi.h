// The adapter table and the IPv4 address table, in the shape of the IP Helper
// interface. On Windows the names are the system's own; elsewhere the types
// are declared here with only what the adapter scan reads. The calls
// themselves are made through adapterCalls() (adapter_calls.h).
//
// Contract relied on by callers, on every OS:
// - GetAdaptersAddresses writes a chain of IP_ADAPTER_ADDRESSES into the
//   caller's buffer, the first entry at its start; every pointer in the chain
//   points into that same buffer. When the buffer is too small (or null) it
//   returns ERROR_BUFFER_OVERFLOW and stores the size needed in *SizePointer.
//   The buffer must be aligned for IP_ADAPTER_ADDRESSES (operator new's
//   alignment is enough). A machine with no adapter gives ERROR_NO_DATA.
// - GetIpAddrTable answers a null buffer or a short size with
//   ERROR_INSUFFICIENT_BUFFER and the size needed.
#pragma once

#include "platform/inet.h"
#include "platform/win32_types.h"

#if defined(_WIN32)
#include <iphlpapi.h>
// Interface types that mingw's ipifcons.h does not name (IANA numbering).
#ifndef IF_TYPE_IB
#define IF_TYPE_IB 199
#endif
#ifndef IF_TYPE_WWANPP
#define IF_TYPE_WWANPP 243
#endif
#else

inline constexpr ULONG MAX_ADAPTER_ADDRESS_LENGTH = 8;

// GetAdaptersAddresses flags.
inline constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;

// Interface types (IANA ifType numbering).
using IFTYPE = ULONG;
inline constexpr IFTYPE IF_TYPE_OTHER = 1;
inline constexpr IFTYPE IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr IFTYPE IF_TYPE_PPP = 23;
inline constexpr IFTYPE IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr IFTYPE IF_TYPE_IEEE80211 = 71;
inline constexpr IFTYPE IF_TYPE_TUNNEL = 131;
inline constexpr IFTYPE IF_TYPE_IEEE1394 = 144;
inline constexpr IFTYPE IF_TYPE_IB = 199;
inline constexpr IFTYPE IF_TYPE_WWANPP = 243;

// Operational state (RFC 2863 order, numbered from 1). A fixed underlying
// type, so that any 32-bit value the table carries is a valid value.
enum IF_OPER_STATUS : std::int32_t {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

struct SOCKET_ADDRESS {
    sockaddr* lpSockaddr;  // may be null
    INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
    IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};
using PIP_ADAPTER_DNS_SERVER_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS*;

struct IP_ADAPTER_ADDRESSES {
    IP_ADAPTER_ADDRESSES* Next;  // null at the end of the chain
    char* AdapterName;           // the system's name of the adapter
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    PIP_ADAPTER_DNS_SERVER_ADDRESS FirstDnsServerAddress;
    char16_t* FriendlyName;  // zero-terminated UTF-16
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;  // 0: no hardware address
    IFTYPE IfType;
    IF_OPER_STATUS OperStatus;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

// One IPv4 address of the machine. Addresses are in network byte order.
struct MIB_IPADDRROW {
    DWORD dwAddr;
    DWORD dwIndex;  // interface index
    DWORD dwMask;
    DWORD dwBCastAddr;  // the broadcast address, 0 when the link has none
    DWORD dwReasmSize;
    USHORT unused1;
    USHORT wType;
};

inline constexpr USHORT MIB_IPADDR_PRIMARY = 0x0001;

struct MIB_IPADDRTABLE {
    DWORD dwNumEntries;
    MIB_IPADDRROW table[1];  // dwNumEntries rows follow from here
};
using PMIB_IPADDRTABLE = MIB_IPADDRTABLE*;

#endif
