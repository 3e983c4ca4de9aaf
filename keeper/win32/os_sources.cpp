// The keeper's sources on Windows: GetAdaptersAddresses and the IPv4 route
// table, read afresh at each look. No change notifications here: the
// keeper's looks after the service's own messages and its poll are what
// follow a change (under Wine the system's notifications never fire).
#include "keeper/keeper.h"
#include "keeper/win32/adapter_view.h"

#include <cstdint>
#include <vector>

namespace keeper {

namespace {

// A table of the size the call asks for; a few attempts, since the table can
// grow between the size query and the read.
template <class Call>
bool fetch(std::vector<std::uint64_t>& buffer, Call call) {
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
        const ULONG status = call(buffer.data(), &size);
        if (status == NO_ERROR) return true;
        if (status != ERROR_BUFFER_OVERFLOW && status != ERROR_INSUFFICIENT_BUFFER) return false;
    }
    return false;
}

class WindowsNetworkSource final : public NetworkSource {
public:
    bool read(std::uint32_t localIpv4, NetworkFields& out) override {
        std::vector<std::uint64_t> adapters;
        const bool haveAdapters = fetch(adapters, [](void* b, ULONG* size) {
            return GetAdaptersAddresses(AF_UNSPEC,
                                        GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST,
                                        nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(b), size);
        });
        if (!haveAdapters) return false;
        std::vector<std::uint64_t> routes;
        const bool haveRoutes = fetch(routes, [](void* b, ULONG* size) {
            return GetIpForwardTable(static_cast<MIB_IPFORWARDTABLE*>(b), size, FALSE);
        });
        out = win32_view::interpret(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(adapters.data()),
                                    haveRoutes ? reinterpret_cast<const MIB_IPFORWARDTABLE*>(routes.data()) : nullptr,
                                    localIpv4);
        return true;
    }
};

}  // namespace

std::unique_ptr<NetworkSource> makeOsNetworkSource() { return std::make_unique<WindowsNetworkSource>(); }
std::unique_ptr<EventSource> makeOsEventSource() { return nullptr; }

}  // namespace keeper
