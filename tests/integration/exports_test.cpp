// The library's dynamic symbol table: every export of the interface is there
// under its plain name, and nothing else of ours is.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Compares this list with the built library in both directions: dlsym must find each name, then
// the symbol table printed by nm is reduced to plain names and checked for extras and gaps. A new
// export needs its name here and a new count in the test.
const std::set<std::string> kInterface = {
    "netGetLocalIP_ipv4",
    "netGetLocalIP_ipv6",
    "netGetMACText",
    "netGetNetworkErrorCode",
    "netGetVPNStatus",
    "netGetWanGateway_ipv4",
    "netGetWanGateway_ipv6",
    "netGetWanIPMode",
    "netGetWanNetmask_ipv4",
    "netGetWanNetmask_ipv6",
    "netGetWanPrimaryDNS_ipv4",
    "netGetWanPrimaryDNS_ipv6",
    "netGetWanSecondaryDNS_ipv4",
    "netGetWanSecondaryDNS_ipv6",
    "netGetWanSta_ipv4",
    "netGetWanSta_ipv6",
    "netGetWanType_ipv4",
    "netGetWanType_ipv6",
    "netIsCableConnected",
    "netIsIPConflictting_ipv4",
    "netIsIPConflictting_ipv6",
    "timeIsTrusted",
    "startService",
    "stopService",
    "getServiceName",
    "netServiceRuning",
    "netGetAdapterCount",
    "netGetAdapterList",
    "timeGetLocalTime",
    "timeSetLocalTime",
    "PostNetworkGroupMessage",
    "PostTimeGroupMessage",
};

TEST(LibraryExports, ExactlyTheInterfaceAndNothingElse) {
    // A set drops duplicates, so a name entered twice shows up as a wrong size.
    ASSERT_EQ(kInterface.size(), 32u);
    void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : kInterface) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    dlclose(lib);

    FILE* p = popen(("nm -D --defined-only " + std::string(LINKMOND_LIBRARY_PATH) + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
    // A missing or failing nm skips the rest, as an empty listing would report every name absent;
    // the dlsym checks have already run.
    if (pclose(p) != 0) GTEST_SKIP() << "nm cannot list the library here";

    // Lines: "<address> <type> <name>@@<version>"; the version itself is an
    // absolute symbol of its own.
    std::set<std::string> defined;
    std::istringstream lines(listing);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        if (type == "A" && name == "LINKMOND_1") continue;
        // "startService@@LINKMOND_1" yields "@@LINKMOND_1"; a name without "@" yields an empty
        // suffix and fails.
        EXPECT_EQ(name.substr(name.find('@') == std::string::npos ? name.size() : name.find('@')), "@@LINKMOND_1")
            << name << " is not of the interface's version";
        defined.insert(name.substr(0, name.find('@')));
    }
    std::string extra;
    int extras = 0;
    for (const std::string& n : defined) {
        // All extras are counted, but only the first five are named: seven give a count of 7 and
        // five names.
        if (kInterface.count(n) == 0 && ++extras <= 5) extra += " " + n;
    }
    EXPECT_EQ(extras, 0) << "exported beyond the interface, e.g.:" << extra;
    for (const std::string& n : kInterface) EXPECT_EQ(defined.count(n), 1u) << "not in the symbol table: " << n;
}

}  // namespace
