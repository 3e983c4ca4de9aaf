// The choice behind sysGetMAC on Linux, split from the fetch so that tests
// can give it links and a sysfs-like directory of their own.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace platform::linux_mac {

struct Link {
    std::string name;
    int index = 0;
    bool up = false;         // IFF_UP: administratively up
    bool hasDevice = false;  // <net class dir>/<name>/device exists
    std::array<unsigned char, 6> mac{};
};

// The link sysGetMAC reports (the rule is in host/service.h); null when
// links is empty.
const Link* pickSystemLink(const std::vector<Link>& links);

// The non-loopback links of this network namespace with a non-zero 6-byte
// hardware address. netClassDir is "/sys/class/net" outside tests: the
// kernel gives a link a "device" entry there when hardware backs it.
std::vector<Link> systemLinks(const std::string& netClassDir);

}  // namespace platform::linux_mac
