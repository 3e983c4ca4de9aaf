#include "state/shared_net_info.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/named_object.h"

namespace shared_net_info_detail {
std::atomic<SharedNetInfo*> mapping{nullptr};
}

namespace {
SharedNetInfo makeInitial() {
    SharedNetInfo info;
    initSharedNetInfo(&info);
    return info;
}

}  // namespace

SharedNetInfo* shared_net_info_detail::obtain() {
    const std::string name("networkData");
    uCSystemNamedObjectHelper& helper = uCSystemNamedObjectHelper::getInstance();
    helper.getMutex().Lock(-1);
    int created = 0;
    auto* info = static_cast<SharedNetInfo*>(
        helper.getNamedObjectManager().GetNamedObject(name, static_cast<int>(sizeof(SharedNetInfo)), &created));
    if (created != 0 && info != nullptr) initSharedNetInfo(info);
    helper.getMutex().Unlock();
    mapping.store(info, std::memory_order_release);
    return info;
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
