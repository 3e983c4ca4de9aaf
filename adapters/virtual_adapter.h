// Virtual-adapter detection by the OUI of the permanent hardware address.
#pragma once

#include <array>
#include <string>
#include <string_view>

// OUIs of virtual machines' network adapters, in the form of the permanent
// address text (upper-case hex, no separators), tested in this order.
inline constexpr std::array<std::string_view, 9> VIRTUAL_MAC_PREFIXES = {
    "000569",  // VMware
    "000C29",  // VMware
    "001C14",  // VMware
    "005056",  // VMware
    "001C42",  // Parallels
    "0003FF",  // Microsoft Hyper-V / Virtual PC
    "00240B",  // a further virtual-machine vendor
    "00163E",  // Xen
    "080027",  // VirtualBox
};

// The adapter's permanent hardware address as 12 upper-case hex digits, or ""
// when it cannot be obtained.
std::string queryPermanentMac(const std::string& adapterName);
bool isVirtualAdapter(const std::string& adapterName);

// What the virtual-adapter test found, for a person who asks why.
struct VirtualCheck {
    std::string permanentMac;  // "" when the device gave none
    std::string prefix;        // the prefix that matched, "" when none
};
// The same test, also saying what it found when check is given.
bool isVirtualAdapter(const std::string& adapterName, VirtualCheck* check);
