// sysGetMAC picks the non-loopback interface with the lowest index that has a
// non-zero 6-byte address. Runs in network namespaces of the test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/service.h"
#include "state/status_queries.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::runInChild;

std::string hex(const unsigned char* m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

TEST(SysGetMac, LowestIndexedInterfaceWithAnAddress) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    linkmond_test::IsolatedDirs dirs;
    // Each child enters a fresh namespace, which vanishes with it.
    const int onlyLoopback = runInChild([] {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        EXPECT_EQ(hex(sysGetMAC()), "00:00:00:00:00:00");
        EXPECT_STREQ(state::netGetMACText(0), "000000000000");
    });
    if (onlyLoopback == 77) GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(onlyLoopback, 0);

    EXPECT_EQ(runInChild([] {
                  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
                  // A tun device (no hardware address) comes first, then the
                  // veth ends in index order; the higher index is created first.
                  ASSERT_EQ(std::system("ip tuntap add dev lmtun0 mode tun"), 0);
                  ASSERT_EQ(std::system("ip link add lmvethB index 41 address 02:00:00:00:00:29 type veth "
                                        "peer name lmvethA index 40 address 0a:1b:2c:3d:4e:5f"),
                            0);
                  EXPECT_EQ(hex(sysGetMAC()), "0a:1b:2c:3d:4e:5f");
                  EXPECT_STREQ(state::netGetMACText('-'), "0a-1b-2c-3d-4e-5f");
              }),
              0);
}

}  // namespace
