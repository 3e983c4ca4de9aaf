// Opening an adapter's device and asking its driver for the permanent
// hardware address, in the shape of the Win32 file and device interface.
// On Windows this is the system's own; elsewhere it is declared here with only
// what the permanent-address query uses, and implemented under
// platform/<os>/ (on Linux over the ethtool permanent-address request).
//
// On Linux a device path is "//./" followed by an interface name of the
// calling thread's network namespace; a name that the thread's adapter-table
// read of the last second listed is looked up in that table's namespace (see
// platform/linux/table_devices.h). Anything else (another prefix, a name the
// kernel would not accept as an interface name, a link that does not exist)
// gives INVALID_HANDLE_VALUE.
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

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Only IOCTL_NDIS_QUERY_GLOBAL_STATS with OID_802_3_PERMANENT_ADDRESS is
// served; it writes the address to the start of the output buffer and its
// length to *lpBytesReturned. Overlapped I/O is not supported (must be null).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

BOOL CloseHandle(HANDLE hObject);

#endif
