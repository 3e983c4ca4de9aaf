// Virtual-adapter detection from the permanent address a device reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/virtual_adapter.h"
#include "tests/fakes/fake_adapter_os.h"

namespace {

using linkmond_test::FakeAdapterOs;

// The first three bytes decide. The text always has six bytes: missing ones read as zero, so 08 00
// 27 alone gives 080027000000 and still counts as virtual, and those beyond the sixth are dropped.
TEST(VirtualAdapter, ClassifiesByThePermanentAddress) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> permanent;
        const char* text;
        bool isVirtual;
    };
    const std::vector<Case> cases = {
        {"VirtualBox", {0x08, 0x00, 0x27, 0x12, 0x34, 0x56}, "080027123456", true},
        {"VMware, lower-case input", {0x00, 0x0c, 0x29, 0x01, 0x02, 0x03}, "000C29010203", true},
        {"a physical card", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "001122334455", false},
        {"near miss of 080027", {0x08, 0x00, 0x28, 0x00, 0x00, 0x01}, "080028000001", false},
        {"near miss of 00163E", {0x00, 0x16, 0x3f, 0x00, 0x00, 0x01}, "00163F000001", false},
        {"only three bytes written", {0x08, 0x00, 0x27}, "080027000000", true},
        {"nothing written", {}, "000000000000", false},
        {"a longer address", {0x00, 0x16, 0x3e, 1, 2, 3, 4, 5}, "00163E010203", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdapterOs os;
        os.device("eth0").permanentMac(c.permanent);
        EXPECT_EQ(queryPermanentMac("eth0"), c.text);
        EXPECT_EQ(isVirtualAdapter("eth0"), c.isVirtual);
        // Nothing is cached between the two calls: each opens the device once, and the next check
        // asks that both handles were closed.
        EXPECT_EQ(os.openedPaths(), (std::vector<std::string>{"//./eth0", "//./eth0"}));
        EXPECT_EQ(os.openDevices(), 0);
    }
}

TEST(VirtualAdapter, KnowsTheVirtualMachineVendors) {
    const std::vector<std::vector<std::uint8_t>> ouis = {
        {0x00, 0x05, 0x69}, {0x00, 0x0c, 0x29}, {0x00, 0x1c, 0x14}, {0x00, 0x50, 0x56}, {0x00, 0x1c, 0x42},
        {0x00, 0x03, 0xff}, {0x00, 0x24, 0x0b}, {0x00, 0x16, 0x3e}, {0x08, 0x00, 0x27},
    };
    for (const auto& oui : ouis) {
        FakeAdapterOs os;
        // The last three bytes are arbitrary, as only the prefix is under test.
        os.device("vm0").permanentMac({oui[0], oui[1], oui[2], 0xaa, 0xbb, 0xcc});
        EXPECT_TRUE(isVirtualAdapter("vm0")) << queryPermanentMac("vm0");
    }
}

TEST(VirtualAdapter, UnreachableDeviceIsNotVirtual) {
    FakeAdapterOs os;
    os.device("gone0").openFails();
    // The address has a virtual prefix, so only the failing query can make the answer false.
    os.device("mute0").permanentMac({0x08, 0x00, 0x27, 0, 0, 1}).queryFails();
    // unknown0 is never registered with the fake.
    for (const char* name : {"gone0", "mute0", "unknown0"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(queryPermanentMac(name), "");
        EXPECT_FALSE(isVirtualAdapter(name));
    }
    EXPECT_EQ(os.openDevices(), 0) << "a device that rejects the query is closed all the same";
}

TEST(VirtualAdapter, CutsAnOverlongDevicePathTo511Characters) {
    FakeAdapterOs os;
    const std::string name(600, 'x');
    EXPECT_EQ(queryPermanentMac(name), "");
    // The fake records the path even though the open leads to no address, which lets the cut be
    // seen from outside.
    const auto paths = os.openedPaths();
    ASSERT_EQ(paths.size(), 1u);
    // The four characters of the prefix count towards the limit, leaving 507 of the 600 for the
    // name.
    EXPECT_EQ(paths[0], "//./" + std::string(507, 'x'));
}

}  // namespace
