// sysGetMAC's choice among the links of a network namespace of the test's
// own: hardware-backed first, then up, then the lowest index. veth links have
// no device, so a sysfs-like fixture directory says which are backed.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/sys_mac.h"
#include "platform/sys_mac.h"
#include "state/status_queries.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::runInChild;
using platform::linux_mac::Link;

// Reads exactly six bytes from m. The buffer holds twelve digits, five colons and the terminating
// null, 18 in all. Digits are lower case, so expected strings must be too.
std::string hex(const unsigned char* m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

TEST(SysGetMac, RankIsDeviceThenUpThenIndex) {
    auto link = [](const char* name, int index, bool up, bool device) {
        Link l;
        l.name = name;
        l.index = index;
        l.up = up;
        l.hasDevice = device;
        return l;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* expected;
    };
    // Each case lets a later key disagree with the one under test. In the first, enp3s0 is down
    // and has index 7, yet wins on its device over br0, which is up at index 3. In the last,
    // device and up are equal, so index 3 wins although it is listed second.
    const Case cases[] = {
        {"a device beats links that are up and lower",
         {link("ifb0", 2, false, false), link("br0", 3, true, false), link("enp3s0", 7, false, true)},
         "enp3s0"},
        {"among devices, the one that is up",
         {link("enp1s0", 4, false, true), link("wlp2s0", 9, true, true)},
         "wlp2s0"},
        {"no device: up beats a lower index", {link("ifb0", 2, false, false), link("veth1", 5, true, false)}, "veth1"},
        {"all alike: the lowest index, wherever it is listed",
         {link("b", 6, true, true), link("a", 3, true, true), link("c", 8, true, true)},
         "a"},
    };
    for (const Case& c : cases) {
        const Link* picked = platform::linux_mac::pickSystemLink(c.links);
        ASSERT_NE(picked, nullptr) << c.what;
        EXPECT_EQ(picked->name, c.expected) << c.what;
    }
    // An empty list gives null, so callers must check before they read the name.
    EXPECT_EQ(platform::linux_mac::pickSystemLink({}), nullptr);
}

class SysGetMacNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
        // unshare moves the calling process, so the probe runs in a child and the test process
        // keeps its own namespace. Exit code 77 reports that unshare failed.
        const int probe = runInChild([] { _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 77); });
        if (probe == 77) GTEST_SKIP() << "cannot create a network namespace here";
    }
    linkmond_test::IsolatedDirs dirs;
};

TEST_F(SysGetMacNamespace, OnlyLoopbackGivesZeros) {
    // Each child enters a fresh namespace, which vanishes with it.
    EXPECT_EQ(runInChild([] {
                  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
                  EXPECT_EQ(hex(sysGetMAC()), "00:00:00:00:00:00");
                  // A separator of 0 leaves the separators out: twelve digits in a row.
                  EXPECT_STREQ(state::netGetMACText(0), "000000000000");
              }),
              0);
}

TEST_F(SysGetMacNamespace, LinksOfTheNamespaceAreRankedAsTheRuleSays) {
    const std::string sysNet = dirs.configDir() + "/sys-class-net";
    EXPECT_EQ(runInChild([&] {
                  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
                  // A tun device (no hardware address) is skipped; the veth
                  // ends: A lowest and down, B up, C highest and down.
                  ASSERT_EQ(std::system("ip tuntap add dev lmtun0 mode tun"), 0);
                  // The explicit indexes make the ranking predictable: A gets 40 although it is
                  // named as the peer of B, which gets 41. They cannot clash with the machine's
                  // links, as the namespace is new.
                  ASSERT_EQ(std::system("ip link add lmvethB index 41 address 02:00:00:00:00:41 type veth "
                                        "peer name lmvethA index 40 address 0a:1b:2c:3d:4e:5f"),
                            0);
                  ASSERT_EQ(std::system("ip link add lmvethC index 42 address 02:00:00:00:00:42 type veth "
                                        "peer name lmvethD index 43 address 02:00:00:00:00:43"),
                            0);
                  // Only B is set up. Its peer A stays down, so B has no carrier: being up here
                  // means the administrative state.
                  ASSERT_EQ(std::system("ip link set lmvethB up"), 0);

                  // Lists the links anew on each call, so changes to the links or to the fixture
                  // directory between calls count. The list stays in a local while the picked
                  // pointer is read.
                  auto pick = [&] {
                      const auto links = platform::linux_mac::systemLinks(sysNet);
                      const Link* l = platform::linux_mac::pickSystemLink(links);
                      return l ? l->name : std::string("none");
                  };
                  std::filesystem::create_directories(sysNet + "/lmvethA");
                  std::filesystem::create_directories(sysNet + "/lmvethB");
                  std::filesystem::create_directories(sysNet + "/lmvethC");
                  EXPECT_EQ(pick(), "lmvethB") << "no device: the link that is up";
                  // The real sysfs knows no device for these links: the one
                  // that is up, not the lowest index, through the query.
                  EXPECT_EQ(hex(sysGetMAC()), "02:00:00:00:00:41");
                  EXPECT_STREQ(state::netGetMACText('-'), "02-00-00-00-00-41");
                  // The target does not exist under the fixture, so the link dangles; the entry
                  // named device must count without being resolved.
                  std::filesystem::create_directory_symlink("../../devices/pci0000:00/0000:00:1f.6",
                                                            sysNet + "/lmvethC/device");
                  EXPECT_EQ(pick(), "lmvethC") << "the only link with a device, though down and higher";
                  // Both steps are needed before the last pick: with B up it would win, and with
                  // its device entry left C would. Removing the entry deletes the symlink itself.
                  // Then index 40 beats 41, 42 and 43.
                  ASSERT_EQ(std::system("ip link set lmvethB down"), 0);
                  std::filesystem::remove(sysNet + "/lmvethC/device");
                  EXPECT_EQ(pick(), "lmvethA") << "all down, none with a device: the lowest index";
              }),
              0);
}

}  // namespace
