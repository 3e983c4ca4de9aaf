#include "state/shared_net_info.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/named_object.h"

namespace {
// This process's mapping; null until obtained, never cleared afterwards.
// Stored under the named-object mutex, read without a lock.
std::atomic<SharedNetInfo*> g_sharedNetInfo{nullptr};

SharedNetInfo makeInitial() {
    SharedNetInfo info;
    initSharedNetInfo(&info);
    return info;
}

SharedNetInfo* obtainSharedNetInfo() {
    const std::string name("networkData");
    uCSystemNamedObjectHelper& helper = uCSystemNamedObjectHelper::getInstance();
    helper.getMutex().Lock(-1);
    int created = 0;
    auto* info = static_cast<SharedNetInfo*>(
        helper.getNamedObjectManager().GetNamedObject(name, static_cast<int>(sizeof(SharedNetInfo)), &created));
    if (created != 0 && info != nullptr) initSharedNetInfo(info);
    helper.getMutex().Unlock();
    g_sharedNetInfo.store(info, std::memory_order_release);
    return info;
}
}  // namespace

SharedNetInfo* getSharedNetInfo() {
    if (SharedNetInfo* info = g_sharedNetInfo.load(std::memory_order_acquire)) return info;
    return obtainSharedNetInfo();
}

void initSharedNetInfo(SharedNetInfo* info) {
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    info->cableConnected = 1;
    info->wanStaIpv4 = 2;
    info->wanTypeIpv4 = 2;
    info->zoneOffsetSeconds = 28800;
}

const SharedNetInfo& initialSharedNetInfo() {
    static const SharedNetInfo initial = makeInitial();
    return initial;
}
