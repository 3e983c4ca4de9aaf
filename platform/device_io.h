// The Win32 file and device interface, as far as the permanent-address query
// uses it: opening an adapter's device and asking its driver for the
// permanent hardware address. On Windows the names are the system's own;
// elsewhere the types and values are declared here. The calls themselves are
// made through adapterCalls() (adapter_calls.h).
#pragma once

#include "platform/win32_types.h"

#if defined(_WIN32)
#include <winioctl.h>
#include <ntddndis.h>
#else
#include <cstdint>

using HANDLE = void*;

// The value of a handle that names nothing, as Windows spells it: all bits set.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
inline constexpr DWORD OPEN_EXISTING = 3;

// The NDIS query request and the one object asked through it.
inline constexpr DWORD IOCTL_NDIS_QUERY_GLOBAL_STATS = 0x00170002u;
inline constexpr DWORD OID_802_3_PERMANENT_ADDRESS = 0x01010101u;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPOVERLAPPED = OVERLAPPED*;

#endif
