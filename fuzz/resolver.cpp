// Resolver files (resolv.conf and systemd-resolved's per-link state) and the
// link aliases the kernel hands over as UTF-8: text that anyone with the
// right to write those files or set an alias controls.
//
// Input: one byte choosing the reader, then the text.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/netlink_adapters.h"

namespace {

void checkServers(const std::vector<platform::AdapterAddress>& servers) {
    for (const auto& s : servers) {
        if (s.family != AF_INET && s.family != AF_INET6) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        const auto servers = platform::nl::parseResolvConf(text);
        if (servers.size() > 3) std::abort();
        checkServers(servers);
        break;
    }
    case 1: checkServers(platform::nl::parseResolvedLinkState(text)); break;
    default: {
        // Every byte gives at most one code unit, or two for a four-byte
        // sequence, so the result is never longer than the input.
        const std::u16string wide = platform::nl::utf8ToUtf16(text);
        if (wide.size() > text.size()) std::abort();
        break;
    }
    }
    return 0;
}
