// The table of adapter calls, and the stand-in calls over the installed
// adapter sources.
#include "platform/adapter_calls.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/adapter_source.h"
#include "platform/common/os_adapters.h"

namespace platform {

namespace {

// Chooses which table of adapter calls is in force and implements one such table over replaceable
// sources. The two table calls check their arguments, take a description list from the source or
// from the list this thread kept after a short buffer, and hand it to the common writer. The
// device calls turn a source's token into a handle, kept in a process-wide set under a mutex, and
// look it up there before using it. Installed pointers are atomics, written with acquire-release
// exchanges and read with acquire loads, so what was written to a table or source before
// installing is visible to its users.
std::atomic<const AdapterCalls*> installedCalls{nullptr};
std::atomic<AdapterTableSource*> installedTable{nullptr};
std::atomic<DeviceSource*> installedDevices{nullptr};

// Can still be null when nothing is installed and the platform layer has no default; the readers
// then answer ERROR_NOT_SUPPORTED.
AdapterTableSource* tableSource() {
    AdapterTableSource* s = installedTable.load(std::memory_order_acquire);
    return s != nullptr ? s : osAdapterTableSource();
}

DeviceSource* deviceSource() {
    DeviceSource* s = installedDevices.load(std::memory_order_acquire);
    return s != nullptr ? s : osDeviceSource();
}

// What a call that reported a short buffer read, kept for the retry.
template <class Table>
struct PendingTable {
    const AdapterTableSource* source = nullptr;
    std::uint32_t family = 0;
    // The size the short call reported back, not the one its caller passed in. After being told
    // 1200, a retry with 1200 or more can match, while 1199 makes the source be asked again.
    std::uint32_t sizeTold = 0;
    std::uint64_t view = 0;
    std::chrono::steady_clock::time_point readAt;
    Table table;

    // The kept table, when this call is the retry: the same source, family
    // and view, a buffer of the size told, within the window. Whatever this
    // call is, the kept table is dropped.
    bool take(const AdapterTableSource* from, std::uint32_t fam, const void* buffer, std::uint32_t size, Table& out) {
        // A view of 0 never matches, even against another 0, so such a table is not reused.
        const bool usable = source == from && family == fam && buffer != nullptr && size >= sizeTold &&
                            std::chrono::steady_clock::now() - readAt < std::chrono::seconds(1) && view != 0 &&
                            view == osAdapterView();
        if (usable) out = std::move(table);
        // A null source marks the slot empty: the readers return before calling take when they
        // have no source, so no later call can match it. The kept table thus serves at most one
        // retry.
        source = nullptr;
        table = Table();
        return usable;
    }
    void keep(const AdapterTableSource* from, std::uint32_t fam, std::uint32_t told, Table&& t) {
        source = from;
        family = fam;
        sizeTold = told;
        view = osAdapterView();
        readAt = std::chrono::steady_clock::now();
        table = std::move(t);
    }
};

// One slot per thread and per kind of table, so no lock is needed and one thread's size query is
// never answered to another.
thread_local PendingTable<std::vector<AdapterDescription>> pendingAdapters;
thread_local PendingTable<std::vector<Ipv4AddressRow>> pendingRows;

std::uint32_t readAdapterTable(std::uint32_t family, void* buffer, std::uint32_t* size) {
    AdapterTableSource* source = tableSource();
    if (source == nullptr) return ERROR_NOT_SUPPORTED;
    std::vector<AdapterDescription> adapters;
    // When take refuses, it leaves adapters empty for the source to fill. It has also dropped any
    // older kept table, so a source error returned below leaves nothing behind for a later call.
    if (!pendingAdapters.take(source, family, buffer, *size, adapters)) {
        const std::uint32_t rc = source->adapters(family, adapters);
        if (rc != NO_ERROR) return rc;
    }
    const std::uint32_t rc = writeAdapterTable(adapters, buffer, size);
    // By now *size holds what the writer reported, which is the size the retry has to bring. The
    // list is moved only here, after the writer is done with it.
    if (rc == ERROR_BUFFER_OVERFLOW) pendingAdapters.keep(source, family, *size, std::move(adapters));
    return rc;
}

std::uint32_t readIpAddrTable(bool sorted, void* buffer, std::uint32_t* size) {
    AdapterTableSource* source = tableSource();
    if (source == nullptr) return ERROR_NOT_SUPPORTED;
    std::vector<Ipv4AddressRow> rows;
    // This table has no family parameter, so AF_INET is just a constant key. The sort order is not
    // part of the key because the writer gets it anew on each call, kept rows included.
    if (!pendingRows.take(source, AF_INET, buffer, *size, rows)) {
        const std::uint32_t rc = source->ipv4Addresses(rows);
        if (rc != NO_ERROR) return rc;
    }
    const std::uint32_t rc = writeIpAddrTable(rows, sorted, buffer, size);
    if (rc == ERROR_INSUFFICIENT_BUFFER) pendingRows.keep(source, AF_INET, *size, std::move(rows));
    return rc;
}

ULONG sourceGetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                                 PULONG SizePointer) {
    (void)Flags;
    if (SizePointer == nullptr || Reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6) return ERROR_INVALID_PARAMETER;
    try {
        // Works on a copy, so the caller's size stays as it was when memory runs out.
        std::uint32_t size = *SizePointer;
        const std::uint32_t rc = readAdapterTable(Family, AdapterAddresses, &size);
        *SizePointer = size;
        return rc;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD sourceGetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) {
    if (pdwSize == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        std::uint32_t size = *pdwSize;
        const std::uint32_t rc = readIpAddrTable(bOrder != FALSE, pIpAddrTable, &size);
        *pdwSize = size;
        return rc;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Open handles, each with the source that opened it.
struct OpenDevice {
    DeviceSource* source;
    std::uint64_t token;
};
struct OpenHandles {
    std::mutex m;
    std::unordered_set<OpenDevice*> set;  // guarded by m
};
// Never destroyed: the service's thread may query devices while exit handlers
// run.
OpenHandles& openHandles() {
    static auto* handles = new OpenHandles;
    return *handles;
}

// Searches by pointer value alone; h is dereferenced only once it is found in the set, so an
// unknown or closed handle just gives false. The record is copied out under the lock because a
// close may delete it as soon as the lock is released.
bool lookUp(HANDLE h, OpenDevice& out) {
    OpenHandles& handles = openHandles();
    std::lock_guard<std::mutex> lock(handles.m);
    auto it = handles.set.find(static_cast<OpenDevice*>(h));
    if (it == handles.set.end()) return false;
    out = **it;
    return true;
}

HANDLE sourceCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwDesiredAccess;
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    // Only adapter devices are served, and they can only be opened.
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) return INVALID_HANDLE_VALUE;
    DeviceSource* source = deviceSource();
    if (source == nullptr) return INVALID_HANDLE_VALUE;
    std::uint64_t token = 0;
    try {
        if (!source->open(lpFileName, token)) return INVALID_HANDLE_VALUE;
    } catch (const std::bad_alloc&) {
        return INVALID_HANDLE_VALUE;
    }
    // From here the source has an open device, so running out of memory must close the token
    // again. The record is released from its unique_ptr only after the insert succeeded; if the
    // insert throws, the record is freed and no handle to it exists.
    try {
        auto open = std::make_unique<OpenDevice>(OpenDevice{source, token});
        OpenHandles& handles = openHandles();
        std::lock_guard<std::mutex> lock(handles.m);
        handles.set.insert(open.get());
        return open.release();
    } catch (const std::bad_alloc&) {
        source->close(token);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL sourceDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                           LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                           LPOVERLAPPED lpOverlapped) {
    OpenDevice device{};
    if (lpOverlapped != nullptr || !lookUp(hDevice, device)) return FALSE;
    if (dwIoControlCode != IOCTL_NDIS_QUERY_GLOBAL_STATS || lpInBuffer == nullptr || nInBufferSize < sizeof(DWORD))
        return FALSE;
    DWORD oid = 0;
    // Copied rather than read through a cast, since the caller's buffer need not be aligned for a
    // DWORD.
    std::memcpy(&oid, lpInBuffer, sizeof oid);
    if (oid != OID_802_3_PERMANENT_ADDRESS) return FALSE;
    try {
        std::vector<std::uint8_t> address;
        if (!device.source->permanentAddress(device.token, address)) return FALSE;
        // A 6-byte address with a 4-byte buffer fails without writing anything, *lpBytesReturned
        // included. An empty address succeeds with 0 bytes, even with a null output buffer.
        if (address.size() > nOutBufferSize || (lpOutBuffer == nullptr && !address.empty())) return FALSE;
        if (!address.empty()) std::memcpy(lpOutBuffer, address.data(), address.size());
        if (lpBytesReturned != nullptr) *lpBytesReturned = static_cast<DWORD>(address.size());
        return TRUE;
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
}

BOOL sourceCloseHandle(HANDLE hObject) {
    OpenDevice* open = nullptr;
    {
        OpenHandles& handles = openHandles();
        std::lock_guard<std::mutex> lock(handles.m);
        auto it = handles.set.find(static_cast<OpenDevice*>(hObject));
        if (it == handles.set.end()) return FALSE;
        open = *it;
        // Erasing under the lock decides which of two concurrent closes wins: the other no longer
        // finds the handle and gets FALSE, so the token is closed and the record deleted once. The
        // source is called after the lock is released, so a slow close does not hold up other
        // handles.
        handles.set.erase(it);
    }
    open->source->close(open->token);
    delete open;
    return TRUE;
}

// Initialised by position, so the order must follow the members of AdapterCalls.
constexpr AdapterCalls kSourceCalls{&sourceGetAdaptersAddresses, &sourceGetIpAddrTable, &sourceCreateFileA,
                                    &sourceDeviceIoControl, &sourceCloseHandle};

}  // namespace

const AdapterCalls& adapterCalls() {
    const AdapterCalls* calls = installedCalls.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : osAdapterCalls();
}

const AdapterCalls* installAdapterCalls(const AdapterCalls* calls) {
    return installedCalls.exchange(calls, std::memory_order_acq_rel);
}

const AdapterCalls& sourceAdapterCalls() { return kSourceCalls; }

AdapterTableSource* setAdapterTableSource(AdapterTableSource* source) {
    return installedTable.exchange(source, std::memory_order_acq_rel);
}

DeviceSource* setDeviceSource(DeviceSource* source) {
    return installedDevices.exchange(source, std::memory_order_acq_rel);
}

}  // namespace platform
