// The adapter-table and device calls the module makes, as one replaceable
// table.
//
// The scan calls GetAdaptersAddresses and GetIpAddrTable, and the
// permanent-address query calls CreateFileA, DeviceIoControl and CloseHandle,
// always through adapterCalls(), never by the bare names. By default the table
// holds the operating system's own calls, or where the operating system has
// none of them, this platform layer's stand-ins for them. A test installs
// sourceAdapterCalls() (with sources of its own, see adapter_source.h), so the
// very same test tables run on every OS and never reach the real adapters.
//
// Each entry has the parameters, results and buffer contract of the call it
// is named after (iphlpapi.h, device_io.h).
#pragma once

#include "platform/device_io.h"
#include "platform/iphlpapi.h"
#include "platform/win32_types.h"

namespace platform {

// The Windows type names are macros to the formatter, which would break
// these declarations after the name.
// clang-format off
struct AdapterCalls {
    ULONG (*GetAdaptersAddresses)(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                  PULONG SizePointer);
    DWORD (*GetIpAddrTable)(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder);
    HANDLE (*CreateFileA)(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
    BOOL (*DeviceIoControl)(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
    BOOL (*CloseHandle)(HANDLE hObject);
};
// clang-format on

// The table in force: the installed one, else the operating system's.
const AdapterCalls& adapterCalls();

// Install a table (null: the operating system's again) and return the one
// installed before (null when it was the operating system's). Install before
// the calls that should see it start; the table must outlive them. A handle
// is closed through the table that opened it.
const AdapterCalls* installAdapterCalls(const AdapterCalls* calls);

// The calls over the installed AdapterTableSource and DeviceSource: the
// descriptions a source gives are laid into the caller's buffer by the common
// writer, and device handles are kept track of, so that a stale, doubled or
// made-up handle is refused rather than followed.
//
// A call that answers ERROR_BUFFER_OVERFLOW (GetIpAddrTable:
// ERROR_INSUFFICIENT_BUFFER) keeps the table it read for the calling thread's
// next call, if that comes within a second: the retry of the size protocol
// then gets exactly the table whose size it was told, even when adapters
// change in between, and the source is asked once instead of twice. Only the
// retry proper gets it: the same thread, source, family and view of the
// adapters, a buffer of at least the size told.
//
// Devices can only be opened (OPEN_EXISTING). DeviceIoControl serves only
// IOCTL_NDIS_QUERY_GLOBAL_STATS with OID_802_3_PERMANENT_ADDRESS: it writes
// the address to the start of the output buffer and its length to
// *lpBytesReturned, and fails when the buffer is shorter than the address or
// when overlapped I/O is asked for.
const AdapterCalls& sourceAdapterCalls();

}  // namespace platform
