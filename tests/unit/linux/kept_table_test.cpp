// The adapter table kept from notifications, fed hand-built messages: which
// notifications change what the scan reads (and so wake the service), the
// kernel's address order, the permanent address and the dumps that recover it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/kept_table.h"
#include "tests/fakes/netlink_builder.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::NetlinkBuilder;
using platform::nl::DumpError;
using platform::nl::DumpStatus;
using platform::nl::KeptAdapterTable;

// The kernel as the table sees it: its dumps and its ethtool answers.
class FakeKernel final : public platform::nl::TableKernel {
public:
    // Shared between the test and the FakeKernel that the table owns, so a test can alter what the
    // kernel answers, or look at what it was asked, after the table has been built.
    struct State {
        NetlinkBuilder dump;  // what a full dump gives
        DumpStatus linkStatus = DumpStatus::Complete;
        std::map<std::uint32_t, std::vector<std::uint8_t>> linkAddresses;  // a link's own address dump
        std::map<std::string, std::vector<std::uint8_t>> ethtool;          // absent: refused
        std::vector<std::uint32_t> linkDumps;                              // links whose addresses were asked for
        int ethtoolQueries = 0;
    };
    explicit FakeKernel(std::shared_ptr<State> state) : s_(std::move(state)) {}

    // Fills the output even when the status is Failed. That way a table that installed the bytes
    // without looking at the status would be caught.
    DumpStatus links(std::vector<std::uint8_t>& out, DumpError* error) override {
        if (s_->linkStatus == DumpStatus::Failed && error != nullptr) error->error = EPERM;
        out = s_->dump.linkBytes();
        return s_->linkStatus;
    }
    DumpStatus ipv4Addresses(std::uint32_t index, std::vector<std::uint8_t>& out, DumpError*) override {
        // Index 0 asks for the addresses of all links, as a full reload does. Any other index is a
        // question about one link and is recorded, so that tests can count those.
        if (index == 0) {
            out = s_->dump.addressBytes();
            return DumpStatus::Complete;
        }
        s_->linkDumps.push_back(index);
        // A link with no entry in the map gets an empty dump that still counts as complete.
        out = s_->linkAddresses[index];
        return DumpStatus::Complete;
    }
    bool permanentAddress(const std::string& name, std::vector<std::uint8_t>& out) override {
        // Counted before the lookup, so a refused query counts as well; the test of remembered
        // refusals relies on this.
        ++s_->ethtoolQueries;
        auto it = s_->ethtool.find(name);
        if (it == s_->ethtool.end()) return false;
        out = it->second;
        return true;
    }

private:
    std::shared_ptr<State> s_;
};

// One message of a builder's, with its type (and for links, family) set.
std::vector<std::uint8_t> retyped(std::vector<std::uint8_t> bytes, std::uint16_t type, int linkFamily = AF_UNSPEC) {
    auto* nlh = reinterpret_cast<nlmsghdr*>(bytes.data());
    nlh->nlmsg_type = type;
    if (type == RTM_NEWLINK || type == RTM_DELLINK) {
        static_cast<ifinfomsg*>(NLMSG_DATA(nlh))->ifi_family = static_cast<unsigned char>(linkFamily);
    }
    return bytes;
}

// The callback must add exactly one link. A removal is built like an addition and differs only in
// the type put on it afterwards.
std::vector<std::uint8_t> linkMessage(const std::function<void(NetlinkBuilder&)>& build,
                                      std::uint16_t type = RTM_NEWLINK, int family = AF_UNSPEC) {
    NetlinkBuilder b;
    build(b);
    return retyped(b.linkBytes(), type, family);
}

std::vector<std::uint8_t> addressMessage(int index, int family, const std::string& local, std::uint8_t prefix,
                                         std::uint16_t type = RTM_NEWADDR) {
    NetlinkBuilder b;
    b.address(index, family, local, prefix);
    return retyped(b.addressBytes(), type);
}

// Keeps the order in which the table lists the addresses, which the tests of the kernel's order
// depend on. An adapter that is missing gives an empty list, the same as one without addresses.
std::vector<std::string> ipv4Of(const std::vector<platform::AdapterDescription>& adapters, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& a : adapters) {
        if (a.name != name) continue;
        for (const auto& u : a.unicast) {
            char buf[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, u.bytes.data(), buf, sizeof buf);
            out.emplace_back(buf);
        }
    }
    return out;
}

// Members are built in the order they are declared, and the table comes last: the resolver file
// and both environment variables are then in place before it exists, and are taken away only after
// it is gone.
class KeptTable : public ::testing::Test {
protected:
    // Starting point of every test: eth0 has one IPv4 address and eth1 none. The tests rely on
    // that difference, as an address added to eth1 is its first while one added to eth0 joins
    // another.
    void SetUp() override {
        kernel->dump.link(2, "eth0").withHw({0x02, 0, 0, 0, 0, 2});
        kernel->dump.link(3, "eth1").withHw({0x02, 0, 0, 0, 0, 3});
        kernel->dump.address(2, AF_INET, "10.0.0.2", 24);
        bool differs = false;
        ASSERT_EQ(table.reload(&differs, nullptr), DumpStatus::Complete);
        EXPECT_TRUE(differs) << "the first dump fills an empty table";
    }
    // Returns whether the message changed what the scan reads. The optional counter receives the
    // messages that did not.
    bool apply(const std::vector<std::uint8_t>& message, unsigned* ignored = nullptr) {
        return table.apply(message.data(), message.size(), ignored);
    }

    linkmond_test::TempDir dir;
    const std::string resolv = dir.write("resolv.conf", "nameserver 10.0.0.53\n");
    linkmond_test::ScopedEnv resolvEnv{"LINKMOND_RESOLV_CONF", resolv.c_str()};
    linkmond_test::ScopedEnv netifEnv{"LINKMOND_RESOLVED_NETIF_DIR", ""};
    std::shared_ptr<FakeKernel::State> kernel = std::make_shared<FakeKernel::State>();
    // The table owns the fake kernel, while the fixture keeps its own hold on the State behind it.
    KeptAdapterTable table{std::make_unique<FakeKernel>(kernel), 1};
};

TEST_F(KeptTable, ShowsWhatAFreshDumpShowsOfTheIpv4Addresses) {
    // Present in the dump but outside what the table keeps. The expected adapters are interpreted
    // for AF_INET alone, so a table that let this address in would differ from them.
    kernel->dump.address(3, AF_INET6, "2001:db8::3", 64);
    ASSERT_EQ(table.reload(nullptr, nullptr), DumpStatus::Complete);
    EXPECT_EQ(table.adapters(),
              platform::nl::interpretAdapters(kernel->dump.snapshot(), platform::nl::readResolverConfig(), AF_INET));
    EXPECT_EQ(table.ipv4Rows(), platform::nl::interpretIpv4Rows(kernel->dump.snapshot()));
}

// Applied one after another to the table above; each says whether it changed
// what the scan reads, i.e. whether it wakes the service.
TEST_F(KeptTable, OnlyNotificationsThatChangeWhatTheScanReadsWake) {
    // The same link that SetUp() put in the dump, down to the hardware address, so applying it can
    // change nothing.
    const auto eth0 = [](NetlinkBuilder& b) { b.link(2, "eth0").withHw({0x02, 0, 0, 0, 0, 2}); };
    std::vector<std::uint8_t> truncated = addressMessage(3, AF_INET, "10.0.9.9", 24);
    // Claims two bytes after the header, fewer than the fixed part of an address message needs.
    // The message has to be refused by its stated length, although the buffer behind it is longer.
    reinterpret_cast<nlmsghdr*>(truncated.data())->nlmsg_len = sizeof(nlmsghdr) + 2;
    const struct {
        const char* what;
        std::vector<std::uint8_t> message;
        bool wakes;
    } cases[] = {
        {"the same link again (statistics, carrier counts)", linkMessage(eth0), false},
        {"an MTU change", linkMessage([](NetlinkBuilder& b) {
             std::vector<std::uint8_t> mtu(4);
             const std::uint32_t v = 9000;
             std::memcpy(mtu.data(), &v, 4);
             b.link(2, "eth0").withHw({0x02, 0, 0, 0, 0, 2}).withRaw(IFLA_MTU, mtu);
         }),
         false},
        {"a bridge port's message", linkMessage(eth0, RTM_NEWLINK, AF_BRIDGE), false},
        {"a port leaving its bridge", linkMessage(eth0, RTM_DELLINK, AF_BRIDGE), false},
        {"the link going down", linkMessage([](NetlinkBuilder& b) {
             b.link(2, "eth0").withHw({0x02, 0, 0, 0, 0, 2}).withOperstate(2);
         }),
         true},
        {"an alias", linkMessage([](NetlinkBuilder& b) {
             // Repeats the operational state of the case before. Without it the message would
             // bring the link back up as well, and the wake could come from that instead of the
             // alias.
             b.link(2, "eth0").withHw({0x02, 0, 0, 0, 0, 2}).withOperstate(2).withAlias("Uplink");
         }),
         true},
        {"a new link", linkMessage([](NetlinkBuilder& b) { b.link(4, "eth2"); }), true},
        {"that link removed", linkMessage([](NetlinkBuilder& b) { b.link(4, "eth2"); }, RTM_DELLINK), true},
        {"an unknown link removed", linkMessage([](NetlinkBuilder& b) { b.link(9, "gone"); }, RTM_DELLINK), false},
        {"a lifetime refreshed", addressMessage(2, AF_INET, "10.0.0.2", 24), false},
        {"an IPv6 address", addressMessage(2, AF_INET6, "2001:db8::2", 64), false},
        {"an IPv4 address added", addressMessage(3, AF_INET, "10.0.1.3", 24), true},
        {"the same address with another prefix", addressMessage(3, AF_INET, "10.0.1.3", 16), true},
        {"an IPv4 address removed", addressMessage(3, AF_INET, "10.0.1.3", 24, RTM_DELADDR), true},
        {"an address that is not there removed", addressMessage(3, AF_INET, "10.0.1.3", 24, RTM_DELADDR), false},
        {"an address of an unknown link", addressMessage(9, AF_INET, "10.0.9.9", 24), false},
        {"a route", retyped(addressMessage(3, AF_INET, "10.0.9.9", 24), RTM_NEWROUTE), false},
        {"a truncated message", truncated, false},
    };
    for (const auto& c : cases) {
        // Reset for each message, so the counter is 0 or 1 and must be the opposite of the return
        // value.
        unsigned ignored = 0;
        EXPECT_EQ(apply(c.message, &ignored), c.wakes) << c.what;
        EXPECT_EQ(ignored, c.wakes ? 0u : 1u) << c.what << ": a message that wakes nothing is counted";
    }
    // What the kernel answers when the table asks for eth1's addresses in
    // its order (the /16 joined the /24).
    NetlinkBuilder now;
    now.address(3, AF_INET, "10.0.1.3", 16);
    kernel->linkAddresses[3] = now.addressBytes();
    // Reading the table is what triggers the question about eth1, so the answer above has to be in
    // place before this line.
    const auto adapters = table.adapters();
    ASSERT_EQ(adapters.size(), 2u) << "the bridge's messages removed no link";
    EXPECT_EQ(adapters[0].friendlyName, u"Uplink");
    EXPECT_EQ(ipv4Of(adapters, "eth1"), (std::vector<std::string>{"10.0.1.3"}));
}

TEST_F(KeptTable, AnAddressJoiningOthersTakesTheKernelsPlace) {
    // The kernel put the new address first (a lower scope, say): only that
    // link's addresses are asked for, once, when the table is read.
    NetlinkBuilder order;
    order.address(2, AF_INET, "10.0.5.2", 24);
    order.address(2, AF_INET, "10.0.0.2", 24);
    order.address(7, AF_INET, "10.0.7.7", 24);  // another link's: an old kernel ignores the filter
    kernel->linkAddresses[2] = order.addressBytes();
    ASSERT_TRUE(apply(addressMessage(2, AF_INET, "10.0.5.2", 24)));
    ASSERT_TRUE(apply(addressMessage(3, AF_INET, "10.0.3.3", 24))) << "the first address of a link has no order";
    EXPECT_EQ(ipv4Of(table.adapters(), "eth0"), (std::vector<std::string>{"10.0.5.2", "10.0.0.2"}));
    EXPECT_EQ(ipv4Of(table.adapters(), "eth1"), (std::vector<std::string>{"10.0.3.3"}));
    // Link 3 is absent because its only address needs no ordering. Link 2 appears once although
    // the table was read twice, so the order learnt at the first reading is kept.
    EXPECT_EQ(kernel->linkDumps, (std::vector<std::uint32_t>{2}));

    ASSERT_TRUE(apply(addressMessage(2, AF_INET, "10.0.5.2", 24, RTM_DELADDR)));
    EXPECT_EQ(ipv4Of(table.adapters(), "eth0"), (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_EQ(kernel->linkDumps.size(), 1u) << "a removal keeps the others' order";
}

TEST_F(KeptTable, PermanentAddressFromTheLinkMessageElseOneQueryPerLink) {
    // The address arrives with the link message, so eth0 never costs a driver query. It differs
    // from the current hardware address, which shows that the two are not mixed up.
    ASSERT_TRUE(apply(linkMessage([](NetlinkBuilder& b) {
        b.link(2, "eth0").withHw({0x02, 0, 0, 0, 0, 2}).withRaw(IFLA_PERM_ADDRESS, {0x08, 0, 0x27, 1, 2, 3});
    })));
    // Six zeros are an answer, not a refusal: the table must report them as Known and remember
    // them like any other address.
    kernel->ethtool["eth1"] = {0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> address;
    for (int scan = 0; scan < 3; ++scan) {
        ASSERT_EQ(table.permanentAddress("eth0", address), KeptAdapterTable::Permanent::Known);
        EXPECT_EQ(address, (std::vector<std::uint8_t>{0x08, 0, 0x27, 1, 2, 3}));
        ASSERT_EQ(table.permanentAddress("eth1", address), KeptAdapterTable::Permanent::Known);
        EXPECT_EQ(address, (std::vector<std::uint8_t>(6, 0)));
    }
    EXPECT_EQ(kernel->ethtoolQueries, 1) << "the driver is asked once per link, not once per scan";
    EXPECT_EQ(table.permanentAddress("eth9", address), KeptAdapterTable::Permanent::UnknownLink);

    ASSERT_TRUE(apply(linkMessage([](NetlinkBuilder& b) { b.link(5, "eth5"); })));
    // A refusal is remembered too. The count goes from 1 to 2 for the first question about eth5,
    // and neither the second one nor the unknown eth9 adds to it.
    EXPECT_EQ(table.permanentAddress("eth5", address), KeptAdapterTable::Permanent::Refused);
    EXPECT_EQ(table.permanentAddress("eth5", address), KeptAdapterTable::Permanent::Refused);
    EXPECT_EQ(kernel->ethtoolQueries, 2);
}

TEST_F(KeptTable, DumpsReplaceItWholeAndOnlyAFailureLeavesItAsItWas) {
    // Starts as true so that the false expected below must have been written by reload().
    bool differs = true;
    ASSERT_EQ(table.reload(&differs, nullptr), DumpStatus::Complete);
    EXPECT_FALSE(differs) << "the same kernel state";
    EXPECT_FALSE(table.wantsReload());

    // The new address tells whether the interrupted dump was installed. Such a dump may have gaps,
    // so the table takes what it got but keeps asking for another.
    kernel->dump.address(3, AF_INET, "10.0.3.3", 24);
    kernel->linkStatus = DumpStatus::Interrupted;
    ASSERT_EQ(table.reload(&differs, nullptr), DumpStatus::Interrupted);
    EXPECT_TRUE(differs);
    EXPECT_EQ(ipv4Of(table.adapters(), "eth1"), (std::vector<std::string>{"10.0.3.3"})) << "installed all the same";
    EXPECT_TRUE(table.wantsReload()) << "an interrupted dump is asked for again";

    // The fake hands out three links along with the failure, so the two still found below show
    // that the table discarded them.
    kernel->dump.link(4, "eth2");
    kernel->linkStatus = DumpStatus::Failed;
    DumpError error;
    EXPECT_EQ(table.reload(&differs, &error), DumpStatus::Failed);
    EXPECT_EQ(error.text(), std::strerror(EPERM)) << "the kernel's errno is kept";
    EXPECT_EQ(table.adapters().size(), 2u) << "a failed dump changes nothing";

    kernel->linkStatus = DumpStatus::Complete;
    // The kernel's state is the same as at the failed attempt; only now is eth2 taken in, so the
    // difference is reported here and the table stops asking for a reload.
    ASSERT_EQ(table.reload(&differs, nullptr), DumpStatus::Complete);
    EXPECT_TRUE(differs);
    EXPECT_FALSE(table.wantsReload());
    EXPECT_EQ(table.adapters().size(), 3u);
}

}  // namespace
