#include "state/shared_net_info.h"

#include <atomic>
#include <cstring>
#include <string>

#include "host/named_object.h"

namespace shared_net_info_detail {
std::atomic<SharedNetInfo*> mapping{nullptr};
}

namespace {
SharedNetInfo makeInitial() noexcept {
    SharedNetInfo info;
    initSharedNetInfo(&info);
    return info;
}

}  // namespace

SharedNetInfo* shared_net_info_detail::obtain() noexcept {
    try {
        const std::string name(SHARED_NET_INFO_NAME);
        uCSystemNamedObjectHelper& helper = uCSystemNamedObjectHelper::getInstance();
        SharedNetInfo* info = nullptr;
        {
            // Unlocks on every way out, a throw from inside Lock included: a
            // mutex left held would stall every later opener in this process.
            // Unlock without a held lock does nothing.
            struct Unlocker {
                chMutex_Local& m;
                ~Unlocker() { m.Unlock(); }
            } unlocker{helper.getMutex()};
            unlocker.m.Lock(-1);
            int created = 0;
            info = static_cast<SharedNetInfo*>(
                helper.getNamedObjectManager().GetNamedObject(name, static_cast<int>(sizeof(SharedNetInfo)), &created));
            if (created != 0 && info != nullptr) initSharedNetInfo(info);
        }
        mapping.store(info, std::memory_order_release);
        return info;
    } catch (...) {
        // Out of memory or a failed system lock: no record this time; the
        // next call tries again.
        return nullptr;
    }
}

bool sharedNetInfoStillNamed(const SharedNetInfo* info) noexcept {
    try {
        return uCSystemNamedObjectHelper::getInstance().getNamedObjectManager().IsStillNamed(SHARED_NET_INFO_NAME,
                                                                                             info);
    } catch (...) {
        return true;  // cannot tell: out of memory
    }
}

SharedNetInfoExtent restoreSharedNetInfoIfShrunk(SharedNetInfo* info) noexcept {
    try {
        switch (uCSystemNamedObjectHelper::getInstance().getNamedObjectManager().RestoreIfShrunk(
            SHARED_NET_INFO_NAME, info, static_cast<int>(sizeof(SharedNetInfo)))) {
        case chNamedObjectManager::Extent::Intact: return SharedNetInfoExtent::Intact;
        case chNamedObjectManager::Extent::Restored: return SharedNetInfoExtent::Restored;
        case chNamedObjectManager::Extent::Short: return SharedNetInfoExtent::Short;
        }
    } catch (...) {
        // Out of memory: cannot tell this time; the next cycle asks again.
    }
    return SharedNetInfoExtent::Intact;
}

void initSharedNetInfo(SharedNetInfo* info) noexcept {
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    info->cableConnected = 1;
    info->wanStaIpv4 = 2;
    info->wanTypeIpv4 = 2;
    info->zoneOffsetSeconds = 28800;
}

const SharedNetInfo& initialSharedNetInfo() noexcept {
    static const SharedNetInfo initial = makeInitial();
    return initial;
}
