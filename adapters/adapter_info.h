// Adapter records and the adapter set.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "platform/base.h"

struct ScanExplanation;      // adapters/explanation.h
enum class PreferredReason;  // adapters/explanation.h

// One record per usable IPv4 address of an adapter.
struct AdapterInfo {
    std::string name;  // friendly name, UTF-8
    std::string mac;   // 12 upper-case hex digits, or empty
    chInAddr ip;
    std::list<chInAddr> dnsServers;
    bool isVirtual = false;
};

// What netGetAdapterList hands out.
struct AdapterEntry {
    std::string name;
    chInAddr ip;
};

// The adapter set. records is guarded by lock; every result is a copy made
// under it.
class NetworkAdapterList {
public:
    NetworkAdapterList() = default;
    NetworkAdapterList(const NetworkAdapterList&) = delete;
    NetworkAdapterList& operator=(const NetworkAdapterList&) = delete;

    // Any thread of the service's process; each takes the lock only when the
    // calling thread does not hold it already.
    std::int32_t getAdapterCount();
    // Name and address of every record, in order. Counts nested entries in
    // lockDepth and releases the lock only if it took it.
    std::list<AdapterEntry> getAdapterList();
    // The first record whose address text equals ipText exactly; out is
    // written only then. An empty ipText finds nothing and takes no lock.
    bool findAdapterByIp(const std::string& ipText, AdapterInfo& out);
    // The first non-virtual record (with "LastLocalIp" set: the first
    // non-virtual one with that address), else the first record, else a
    // default record. Reads "LastLocalIp" before taking the lock.
    AdapterInfo selectPreferredAdapter();
    // The same, also saying how it chose (and the "LastLocalIp" text read).
    AdapterInfo selectPreferredAdapter(PreferredReason* why, std::string* lastLocalIp);
    // Rebuilds records from the OS adapter table; non-zero when the addresses
    // changed.
    int scanAdapters();
    // The same scan, also telling explain (when given) what it saw of each
    // adapter and why it kept or passed it over.
    int scanAdapters(ScanExplanation* explain);

    // For tests and the scan: the set's lock.
    chCriticalSection& criticalSection() noexcept { return lock; }

private:
    friend class NetworkAdapterListTestAccess;
    std::list<AdapterInfo> records;  // guarded by lock
    chCriticalSection lock;
    std::int32_t lockDepth = 0;  // touched by getAdapterList only, under lock
};

// Locks the set's lock unless this thread already holds it; unlocks only what
// it took.
class AdapterLockGuard {
public:
    explicit AdapterLockGuard(chCriticalSection& cs) : cs_(cs) {
        if (cs_.IsLockedByThisThread() == 0) taken_ = cs_.Lock() != 0;
    }
    ~AdapterLockGuard() {
        if (taken_) cs_.Unlock();
    }
    AdapterLockGuard(const AdapterLockGuard&) = delete;
    AdapterLockGuard& operator=(const AdapterLockGuard&) = delete;

private:
    chCriticalSection& cs_;
    bool taken_ = false;
};

// "LastLocalIp" of section "DMConnectInfo" in "system.ini", read afresh.
std::string readLastLocalIp();
