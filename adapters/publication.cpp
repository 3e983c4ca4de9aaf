#include "adapters/publication.h"

#include <cstdint>

#include "platform/log.h"
#include "service/messages.h"
#include "service/notify.h"

namespace {

// The record is read by other threads and processes while we write it, with
// no lock: every field goes through the shared-field accessors.
std::uint32_t loadAddr(in_addr& field) { return loadSharedField(field.s_addr); }
// s_addr is uint32_t on Linux and u_long on Windows: both 32 bits.
void storeAddr(in_addr& field, std::uint32_t value) {
    storeSharedField(field.s_addr, static_cast<decltype(in_addr::s_addr)>(value));
}

void post(std::uint32_t message) { postNetworkGroupMessage(message, 0, 0); }

}  // namespace

CurrentChoice chooseCurrentAdapter(NetworkAdapterList& adapters, std::uint32_t publishedAddress) {
    CurrentChoice choice;
    // The published address is our only memory of which adapter was current.
    in_addr published{};
    published.s_addr = publishedAddress;
    choice.publishedText = chInAddr(published).toString();

    AdapterInfo found;
    const bool present = adapters.findAdapterByIp(choice.publishedText, found);
    AdapterInfo preferred = adapters.selectPreferredAdapter(&choice.preferred, &choice.lastLocalIp);

    if (!present) {
        choice.reason = CurrentReason::PublishedGone;
        choice.record = std::move(preferred);
    } else if (found.mac != preferred.mac) {
        choice.reason = CurrentReason::PriorityChange;
        choice.record = std::move(preferred);
    } else {
        choice.reason = CurrentReason::PublishedStillPresent;
        choice.record = std::move(found);
    }
    return choice;
}

bool updateCurrentAdapter(NetworkAdapterList& adapters, SharedNetInfo* netInfo, CurrentChoice* why) {
    if (netInfo == nullptr) return false;

    CurrentChoice choice = chooseCurrentAdapter(adapters, loadAddr(netInfo->localIpv4));
    if (choice.reason == CurrentReason::PriorityChange) {
        SpdLog_ModuleTrace(2, "NetworkServer", "adapter priority change,use the highest priority adapter and relogin");
        // Announce the new adapter with a link-up even if the link was up.
        storeSharedField(netInfo->cableConnected, std::uint8_t{0});
    }
    const bool result = publishAdapter(netInfo, choice.record);
    if (why != nullptr) *why = std::move(choice);
    return result;
}

bool publishAdapter(SharedNetInfo* netInfo, const AdapterInfo& current) {
    if (netInfo == nullptr) return false;

    storeSharedField(netInfo->wanStaIpv4, std::int32_t{2});

    std::uint32_t primary = 0;
    std::uint32_t secondary = 0;
    int seen = 0;
    for (const chInAddr& server : current.dnsServers) {
        if (!server.isIPv4()) continue;
        if (seen++ == 0) {
            primary = server.toInAddr().s_addr;
        } else {
            secondary = server.toInAddr().s_addr;
            break;
        }
    }
    const std::uint32_t address = current.ip.isIPv4() ? current.ip.toInAddr().s_addr : 0;

    const auto writeAddressAndDns = [&] {
        storeAddr(netInfo->localIpv4, address);
        storeAddr(netInfo->primaryDnsIpv4, primary);
        storeAddr(netInfo->secondaryDnsIpv4, secondary);
    };

    // Losing the address we last logged in with means a new login: the
    // components are told the network went down, not only that it changed.
    const std::string lastText = readLastLocalIp();
    const chInAddr last(lastText);
    const std::uint32_t publishedBefore = loadAddr(netInfo->localIpv4);
    if (!lastText.empty() && publishedBefore == last.toInAddr().s_addr && publishedBefore != address) {
        writeAddressAndDns();
        post(MSG_STATUS_CHANGED);
        post(MSG_NETWORK_DOWN);
    }

    if (loadAddr(netInfo->localIpv4) != address || loadAddr(netInfo->primaryDnsIpv4) != primary ||
        loadAddr(netInfo->secondaryDnsIpv4) != secondary) {
        writeAddressAndDns();
        post(MSG_STATUS_CHANGED);
    }

    const std::uint8_t link = current.ip.isValidLocalAddr() ? 1 : 0;
    if (loadSharedField(netInfo->cableConnected) != link) {
        storeSharedField(netInfo->cableConnected, link);
        post(link != 0 ? MSG_NETWORK_UP : MSG_NETWORK_DOWN);
    }
    return true;
}
