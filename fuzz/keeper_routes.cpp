// Rtnetlink link, address, route and nexthop dumps as the keeper reads them,
// from any bytes: the interpreter must neither crash nor give fields for an
// adapter it did not find.
//
// Input: four bytes of the published IPv4 address (network order), three
// two-byte lengths (little endian) of the link, address and route dumps,
// then those dumps and the nexthop dump back to back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keeper/linux/route_view.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    std::uint32_t local;
    std::memcpy(&local, data, 4);
    std::size_t lengths[3];
    for (int i = 0; i < 3; ++i)
        lengths[i] = static_cast<std::size_t>(data[4 + 2 * i]) | static_cast<std::size_t>(data[5 + 2 * i]) << 8;
    data += 10;
    size -= 10;
    // Copies: the interpreter relies on operator new's alignment.
    keeper::linux_view::Dumps d;
    std::vector<std::uint8_t>* parts[3] = {&d.links, &d.addresses, &d.routes};
    for (int i = 0; i < 3; ++i) {
        const std::size_t n = lengths[i] < size ? lengths[i] : size;
        parts[i]->assign(data, data + n);
        data += n;
        size -= n;
    }
    d.nexthops.assign(data, data + size);

    const keeper::NetworkFields f = keeper::linux_view::interpret(d, local, {});
    if (keeper::linux_view::interfaceOf(d, local) == 0 && !(f == keeper::NetworkFields{})) std::abort();
    // A netmask is some ones, then zeros.
    const std::uint8_t* m = reinterpret_cast<const std::uint8_t*>(&f.netmaskIpv4);
    const std::uint32_t host = static_cast<std::uint32_t>(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3];
    const std::uint32_t inverse = ~host;
    if ((inverse & (inverse + 1)) != 0) std::abort();
    return 0;
}
