#include "adapters/adapter_info.h"

#include "adapters/explanation.h"
#include "platform/config.h"

std::string readLastLocalIp() {
    // Read afresh every time: another component may rewrite the file at any
    // moment, and the value decides which adapter we prefer.
    const chRegSection section("system.ini", "DMConnectInfo");
    return section.GetTextValue("LastLocalIp", "");
}

std::int32_t NetworkAdapterList::getAdapterCount() {
    AdapterLockGuard guard(lock);
    return static_cast<std::int32_t>(records.size());
}

// The counted form: lockDepth counts this thread's nested entries. The lock is
// released only by the call that took it, so a caller that already held the
// lock (through a guard, say) still holds it afterwards.
std::list<AdapterEntry> NetworkAdapterList::getAdapterList() {
    std::list<AdapterEntry> result;
    bool took = false;
    if (lock.IsLockedByThisThread() != 0) {
        ++lockDepth;
    } else {
        lock.Lock();
        lockDepth = 1;
        took = true;
    }

    const auto leave = [&] {
        if (--lockDepth == 0 && took) lock.Unlock();
    };
    try {
        for (const AdapterInfo& record : records) result.push_back(AdapterEntry{record.name, record.ip});
    } catch (...) {
        // An allocation failure must not leave the set locked for ever: the
        // next scan on the service thread would wait on it.
        if (lock.IsLockedByThisThread() != 0) leave();
        throw;
    }

    if (lock.IsLockedByThisThread() != 0) {
        leave();
    } else {
        etlAbort();
    }
    return result;
}

bool NetworkAdapterList::findAdapterByIp(const std::string& ipText, AdapterInfo& out) {
    if (ipText.empty()) return false;
    AdapterLockGuard guard(lock);
    for (const AdapterInfo& record : records) {
        if (record.ip.toString() == ipText) {
            out = record;
            return true;
        }
    }
    return false;
}

AdapterInfo NetworkAdapterList::selectPreferredAdapter() { return selectPreferredAdapter(nullptr, nullptr); }

AdapterInfo NetworkAdapterList::selectPreferredAdapter(PreferredReason* why, std::string* lastLocalIp) {
    AdapterInfo result;
    PreferredReason reason = PreferredReason::NoRecords;
    // The configuration file is read before the lock: no file access while
    // the scan or a reader may be waiting for the set.
    const std::string configured = readLastLocalIp();
    chInAddr parsed;
    parsed.fromString(configured);
    const std::string parsedText = parsed.toString();
    if (lastLocalIp != nullptr) *lastLocalIp = configured;

    AdapterLockGuard guard(lock);
    if (!records.empty()) {
        result = records.front();
        reason = PreferredReason::FirstRecord;
    }
    for (const AdapterInfo& record : records) {
        if (record.isVirtual) continue;
        if (configured.empty() || record.ip.toString() == parsedText) {
            result = record;
            reason = configured.empty() ? PreferredReason::FirstNonVirtual : PreferredReason::LastLocalIpMatch;
            break;
        }
    }
    if (why != nullptr) *why = reason;
    return result;
}
