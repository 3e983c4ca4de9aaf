// The adapter calls on Windows: the system's own IP Helper and device calls.
//
// The system's functions are WINAPI (__stdcall on i686) while the table holds
// plain functions, so each entry is a forwarder. Windows has no stand-in
// sources: the stand-in calls only ever run with a test's sources installed.
//
// What Wine 8 shows of them, for reading test results: AdapterName is
// "{0000000N-0000-0000-0000-4E6574446576}" with N the interface index,
// FriendlyName the Linux link name, OperStatus Up whenever the link is
// administratively up (carrier or not), and every adapter carries the name
// servers of the host's resolv.conf. The permanent-address query opens
// "//./" followed by that AdapterName; loopback answers it with no bytes, a
// link made after the wineserver started cannot be opened.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winioctl.h>
#include <ntddndis.h>

#include "platform/adapter_calls.h"
#include "platform/common/os_adapters.h"

namespace platform {

namespace {

ULONG systemGetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                 PULONG SizePointer) {
    return ::GetAdaptersAddresses(Family, Flags, Reserved, AdapterAddresses, SizePointer);
}

DWORD systemGetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) {
    return ::GetIpAddrTable(pIpAddrTable, pdwSize, bOrder);
}

HANDLE systemCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                         dwFlagsAndAttributes, hTemplateFile);
}

BOOL systemDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                           LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                           LPOVERLAPPED lpOverlapped) {
    return ::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                             lpBytesReturned, lpOverlapped);
}

BOOL systemCloseHandle(HANDLE hObject) { return ::CloseHandle(hObject); }

constexpr AdapterCalls kSystemCalls{&systemGetAdaptersAddresses, &systemGetIpAddrTable, &systemCreateFileA,
                                    &systemDeviceIoControl, &systemCloseHandle};

}  // namespace

const AdapterCalls& osAdapterCalls() { return kSystemCalls; }

AdapterTableSource* osAdapterTableSource() { return nullptr; }

DeviceSource* osDeviceSource() { return nullptr; }

std::uint64_t osAdapterView() {
    // One process sees one set of adapters.
    return 1;
}

}  // namespace platform
