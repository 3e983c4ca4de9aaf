// Reaches into NetworkAdapterList for tests: fill the set by hand, read the
// records and the re-entry count. Header-only so that both suites share it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "adapters/adapter_info.h"

class NetworkAdapterListTestAccess {
public:
    static void setRecords(NetworkAdapterList& set, std::list<AdapterInfo> records) {
        AdapterLockGuard guard(set.lock);
        set.records = std::move(records);
    }
    static std::list<AdapterInfo> records(NetworkAdapterList& set) {
        AdapterLockGuard guard(set.lock);
        return set.records;
    }
    // Read under the lock, so another thread's getAdapterList has finished.
    static std::int32_t lockDepth(NetworkAdapterList& set) {
        AdapterLockGuard guard(set.lock);
        return set.lockDepth;
    }
};

namespace linkmond_test {

// A record as a scan would make it; dns entries are IPv4 or IPv6 texts.
inline AdapterInfo adapterRecord(std::string name, std::string mac, const std::string& ip,
                                 std::initializer_list<std::string> dns = {}, bool isVirtual = false) {
    AdapterInfo record;
    record.name = std::move(name);
    record.mac = std::move(mac);
    record.ip = chInAddr(ip);
    for (const std::string& server : dns) record.dnsServers.emplace_back(server);
    record.isVirtual = isVirtual;
    return record;
}

}  // namespace linkmond_test
