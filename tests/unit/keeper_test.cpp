// The field keeper's core: which record fields it stores, which bits it
// announces, what it leaves alone, and that a record has one keeper.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "keeper/keeper.h"
#include "platform/base.h"
#include "platform/clock_state.h"
#include "service/messages.h"
#include "service/notify.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/test_env.h"
#include "tools/common/keeper_setting.h"

namespace {

using keeper::NetworkFields;
using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;

// Lays the four numbers out in memory in the order given, which is network byte order on every
// host. On a little-endian machine v4(192, 0, 2, 1) is the number 0x010200C0.
std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

// Fills from byte 0 with head, puts last in byte 15 and leaves zeros between: ({0xfe, 0x80}, 0x01)
// is fe80::1. head must hold at most 16 bytes, and a sixteenth would be overwritten by last.
keeper::Ipv6Bytes v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
    keeper::Ipv6Bytes b{};
    std::size_t i = 0;
    for (auto v : head) b[i++] = v;
    b[15] = last;
    return b;
}

// Gives each of the nine fields a value other than the initial one. The tests rely on it: a field
// left as it was would clear a bit of the expected 0x1FF.
NetworkFields sampleFields() {
    NetworkFields f;
    f.netmaskIpv4 = v4(255, 255, 255, 0);
    f.gatewayIpv4 = v4(192, 0, 2, 1);
    f.mac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x0a};
    f.localIpv6 = v6({0x20, 0x01, 0x0d, 0xb8}, 0x10);
    f.netmaskIpv6 = keeper::ipv6Netmask(64);
    f.gatewayIpv6 = v6({0xfe, 0x80}, 0x01);
    f.primaryDnsIpv6 = v6({0x20, 0x01, 0x0d, 0xb8}, 0x53);
    f.secondaryDnsIpv6 = v6({0x20, 0x01, 0x0d, 0xb8}, 0x54);
    f.ipConflictIpv6 = true;
    return f;
}

TEST(KeeperFields, NetmasksOfPrefixLengths) {
    // A /27 is three whole bytes and the top three bits of the next, 0xe0 or 224. The IPv4 mask is
    // full from 32 on, so /64 and /200 give it too.
    struct Case {
        unsigned prefix;
        std::uint32_t v4mask;
        std::vector<std::uint8_t> v6head;  // the first bytes; the rest are 0
    };
    const std::vector<Case> cases = {
        {0, v4(0, 0, 0, 0), {}},
        {1, v4(128, 0, 0, 0), {0x80}},
        {24, v4(255, 255, 255, 0), {0xff, 0xff, 0xff}},
        {27, v4(255, 255, 255, 224), {0xff, 0xff, 0xff, 0xe0}},
        {32, v4(255, 255, 255, 255), {0xff, 0xff, 0xff, 0xff}},
        {64, v4(255, 255, 255, 255), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {200, v4(255, 255, 255, 255), std::vector<std::uint8_t>(16, 0xff)},  // beyond the family: whole
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keeper::ipv4Netmask(c.prefix), c.v4mask) << "/" << c.prefix;
        keeper::Ipv6Bytes want{};
        std::copy(c.v6head.begin(), c.v6head.end(), want.begin());
        EXPECT_EQ(keeper::ipv6Netmask(c.prefix), want) << "/" << c.prefix;
    }
}

TEST(KeeperFields, StoresOnlyItsFieldsAndReportsWhatChanged) {
    SharedNetInfo info{};
    initSharedNetInfo(&info);
    // What the service and no one else write, and the reserved bytes: a
    // pattern the keeper must leave as it is.
    info.localIpv4.s_addr = v4(192, 0, 2, 10);
    info.primaryDnsIpv4.s_addr = v4(192, 0, 2, 53);
    info.wanStaIpv6 = 7;
    info.extraOffsetSeconds = -5;
    std::memset(info.reserved92, 0xA5, sizeof info.reserved92);
    // Taken after the pattern and before the first store: the state that everything below is
    // compared with.
    const SharedNetInfo before = info;

    const NetworkFields f = sampleFields();
    EXPECT_EQ(keeper::storeNetworkFields(info, f), 0x1FFu) << "every network field changed";
    EXPECT_EQ(keeper::storeNetworkFields(info, f), 0u) << "a second store changes nothing";

    EXPECT_EQ(info.netmaskIpv4.s_addr, f.netmaskIpv4);
    EXPECT_EQ(info.gatewayIpv4.s_addr, f.gatewayIpv4);
    EXPECT_EQ(0, std::memcmp(info.mac, f.mac.data(), 6));
    EXPECT_EQ(0, std::memcmp(info.localIpv6, f.localIpv6.data(), 16));
    EXPECT_EQ(0, std::memcmp(info.gatewayIpv6, f.gatewayIpv6.data(), 16));
    EXPECT_EQ(0, std::memcmp(info.secondaryDnsIpv6, f.secondaryDnsIpv6.data(), 16));
    EXPECT_EQ(info.ipConflictIpv6, 1);

    // Every byte outside the keeper's fields is as it was.
    SharedNetInfo masked = info;
    // Puts the old values of the keeper's fields into the copy. What still differs then was
    // written outside those fields, and the comparison of the whole record catches it.
    std::memcpy(masked.mac, before.mac, 6);
    masked.netmaskIpv4 = before.netmaskIpv4;
    masked.gatewayIpv4 = before.gatewayIpv4;
    for (auto field : {&SharedNetInfo::localIpv6, &SharedNetInfo::netmaskIpv6, &SharedNetInfo::gatewayIpv6,
                       &SharedNetInfo::primaryDnsIpv6, &SharedNetInfo::secondaryDnsIpv6})
        std::memcpy(masked.*field, before.*field, 16);
    masked.ipConflictIpv6 = before.ipConflictIpv6;
    EXPECT_EQ(0, std::memcmp(&masked, &before, sizeof before));

    // One field back: one bit; no adapter at all: back to the initial values.
    NetworkFields g = f;
    g.gatewayIpv4 = v4(192, 0, 2, 254);
    EXPECT_EQ(keeper::storeNetworkFields(info, g), static_cast<std::uint32_t>(keeper::kGatewayIpv4));
    // g differs from the defaults in all nine fields. Afterwards the record must match byte for
    // byte, which shows that default NetworkFields hold the same values as initSharedNetInfo
    // leaves.
    EXPECT_EQ(keeper::storeNetworkFields(info, NetworkFields{}), 0x1FFu);
    EXPECT_EQ(0, std::memcmp(&info, &before, sizeof before));
}

TEST(KeeperFields, ClockTrustFollowsTheKernelAndUnknownLeavesIt) {
    // The bit reports a flip and not a state: 0 to 1 and 1 to 0 both give kTimeTrusted, while a
    // flag that is already right gives 0. With Unknown either value stays.
    struct Case {
        std::uint8_t before;
        platform::ClockSync sync;
        std::uint8_t after;
        std::uint32_t bits;
    };
    const std::vector<Case> cases = {
        {0, platform::ClockSync::Synchronised, 1, keeper::kTimeTrusted},
        {1, platform::ClockSync::Synchronised, 1, 0},
        {1, platform::ClockSync::Unsynchronised, 0, keeper::kTimeTrusted},
        {1, platform::ClockSync::Unknown, 1, 0},
        {0, platform::ClockSync::Unknown, 0, 0},
    };
    for (const Case& c : cases) {
        SharedNetInfo info{};
        info.timeTrusted = c.before;
        EXPECT_EQ(keeper::storeClockTrust(info, c.sync), c.bits) << static_cast<int>(c.sync);
        EXPECT_EQ(info.timeTrusted, c.after) << static_cast<int>(c.sync);
    }
}

TEST(KeeperFields, SynchronisedMeansAMaximumErrorUnderSixteenSeconds) {
    // In microseconds: 15'999'999 is just under sixteen seconds and still counts, 16'000'000 is
    // the first that does not. A negative error counts as unsynchronised too.
    const std::vector<std::pair<long, platform::ClockSync>> cases = {
        {0, platform::ClockSync::Synchronised},
        {15'999'999, platform::ClockSync::Synchronised},
        {16'000'000, platform::ClockSync::Unsynchronised},  // the kernel's value for "never set"
        {-1, platform::ClockSync::Unsynchronised},
    };
    for (const auto& [maxError, want] : cases) EXPECT_EQ(platform::clockSyncFromMaxError(maxError), want) << maxError;
}

TEST(KeeperSetting, TheEnvironmentWinsOverSystemIni) {
    // 0, Off, no and false turn the keeper off; with nothing set it is on. The row with both
    // sources filled shows which wins: "1" in the environment beats Keeper=0 in the file.
    struct Case {
        const char* env;  // null: unset
        const char* ini;  // null: no system.ini
        bool on;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, true},
        {"0", nullptr, false},
        {"1", nullptr, true},
        {"", "[Linkmond]\nKeeper=0\n", false},  // empty counts as unset
        {"1", "[Linkmond]\nKeeper=0\n", true},
        {nullptr, "[Linkmond]\nKeeper = Off\n", false},
        {nullptr, "[linkmond]\nkeeper=no\n", false},
        {nullptr, "[Linkmond]\nKeeper=false\n", false},
        {nullptr, "[Linkmond]\nKeeper=yes\n", true},
        {nullptr, "[Other]\nKeeper=0\n", true},
    };
    for (const Case& c : cases) {
        // New in each round, so no system.ini of an earlier row is left for a row that has none.
        linkmond_test::IsolatedDirs dirs;
        if (c.ini != nullptr) dirs.writeConfig("system.ini", c.ini);
        linkmond_test::ScopedEnv env("LINKMOND_KEEPER", c.env);
        EXPECT_EQ(tools::keeperEnabledByConfiguration(), c.on)
            << (c.env != nullptr ? c.env : "(unset)") << " / " << (c.ini != nullptr ? c.ini : "(no file)");
    }
}

// The OS as a test sets it.
class FakeNetwork final : public keeper::NetworkSource {
public:
    // Answers for one address: carried gets fields, any other gets default fields, which stand for
    // no adapter. The question is recorded before the readable check, so failed looks are in asked
    // too, and a failed look leaves out untouched.
    bool read(std::uint32_t localIpv4, NetworkFields& out) override {
        asked.push_back(localIpv4);
        if (!readable) return false;
        out = localIpv4 == carried ? fields : NetworkFields{};
        return true;
    }
    std::uint32_t carried = 0;
    NetworkFields fields;
    bool readable = true;
    std::vector<std::uint32_t> asked;
};

// Works on the record that getSharedNetInfo hands out and not on one of its own, so SetUp saves it
// whole before resetting it and TearDown puts it back. Keepers live in the test bodies and are
// destroyed before TearDown runs.
class KeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        info_ = getSharedNetInfo();
        ASSERT_NE(info_, nullptr);
        saved_ = *info_;
        initSharedNetInfo(info_);
        // Captures this and reads sync_ at each call: a test sets the clock by assigning sync_,
        // and the probe must be taken out again before the fixture goes.
        previousProbe_ = platform::setClockSyncProbe([this] { return sync_; });
    }
    void TearDown() override {
        platform::setClockSyncProbe(std::move(previousProbe_));
        // TearDown runs even when the ASSERT in SetUp failed; info_ is null then and saved_ was
        // never filled.
        if (info_ != nullptr) *info_ = saved_;
    }

    // A keeper whose only looks are the test's own refresh() calls.
    std::unique_ptr<keeper::Keeper> makeKeeper(FakeNetwork** network) {
        // The keeper takes ownership, so the pointer handed back is good only while the keeper
        // lives. It is fetched before the move empties fake.
        auto fake = std::make_unique<FakeNetwork>();
        *network = fake.get();
        keeper::Keeper::Options options;
        // An hour between polls is far longer than a test, and the keeper stays out of the network
        // group, so the tests can expect an exact number of looks and messages.
        options.poll = std::chrono::hours(1);
        options.joinNetworkGroup = false;
        return std::make_unique<keeper::Keeper>(std::move(fake), nullptr, options);
    }

    linkmond_test::IsolatedDirs dirs_;
    SharedNetInfo* info_ = nullptr;
    SharedNetInfo saved_{};
    platform::ClockSyncProbe previousProbe_;
    // Agrees with the cleared flag of a reset record, so the clock adds no change unless a test
    // sets it.
    platform::ClockSync sync_ = platform::ClockSync::Unsynchronised;
};

TEST_F(KeeperTest, FillsTheRecordForThePublishedAddressAndAnnouncesTheChangedFields) {
    // Listens before the keeper starts, so the message of the first look is caught too.
    GroupInbox network(NETWORK_GROUP_NAME);
    FakeNetwork* os = nullptr;
    auto k = makeKeeper(&os);
    os->carried = v4(192, 0, 2, 10);
    os->fields = sampleFields();
    sync_ = platform::ClockSync::Synchronised;

    std::string why;
    ASSERT_TRUE(k->start(&why)) << why;
    EXPECT_EQ(os->asked, std::vector<std::uint32_t>{0}) << "nothing published yet: asked for no adapter";
    EXPECT_EQ(info_->timeTrusted, 1);

    // The service publishes an address: the keeper follows it.
    info_->localIpv4.s_addr = os->carried;
    EXPECT_EQ(k->refresh(), 0x1FFu);
    EXPECT_EQ(info_->gatewayIpv4.s_addr, v4(192, 0, 2, 1));
    // An OS that cannot be read changes nothing; the clock may still.
    os->readable = false;
    sync_ = platform::ClockSync::Unsynchronised;
    EXPECT_EQ(k->refresh(), static_cast<std::uint32_t>(keeper::kTimeTrusted));
    EXPECT_EQ(info_->gatewayIpv4.s_addr, v4(192, 0, 2, 1));
    // The address goes: the adapter fields go back to their initial values.
    os->readable = true;
    // 0 is not the carried address, so the fake answers with default fields.
    info_->localIpv4.s_addr = 0;
    EXPECT_EQ(k->refresh(), 0x1FFu);
    EXPECT_EQ(info_->gatewayIpv4.s_addr, 0u);
    EXPECT_EQ(info_->ipConflictIpv6, 0);
    EXPECT_EQ(k->refresh(), 0u);

    // Posted last and expected last: four announcements and this make the five waited for. Had the
    // silent refresh sent one, it would stand in the sentinel's place.
    ASSERT_EQ(postNetworkGroupMessage(0xE0F, 0, 0), 1);  // sentinel
    const std::vector<GroupMessage> heard = network.waitFor(5);
    // The first look: the clock's trust; then the three changes, each with
    // its mask, and nothing for the look that changed nothing.
    EXPECT_EQ(heard, (std::vector<GroupMessage>{{keeper::MSG_KEEPER_FIELDS_CHANGED, keeper::kTimeTrusted, 0},
                                                {keeper::MSG_KEEPER_FIELDS_CHANGED, 0x1FF, 0},
                                                {keeper::MSG_KEEPER_FIELDS_CHANGED, keeper::kTimeTrusted, 0},
                                                {keeper::MSG_KEEPER_FIELDS_CHANGED, 0x1FF, 0},
                                                {0xE0F, 0, 0}}));
    k->stop();
}

TEST_F(KeeperTest, AZoneOffsetChangeIsAnnouncedAsAChangeOfLocalTime) {
    GroupInbox network(NETWORK_GROUP_NAME);
    GroupInbox time(TIME_GROUP_NAME);
    FakeNetwork* os = nullptr;
    auto k = makeKeeper(&os);
    const std::int32_t zone = platform::zoneOffsetAt(chTime::getSystemTime().seconds());
    // A value no zone has: the first look must correct it.
    info_->zoneOffsetSeconds = zone + 7;
    std::string why;
    ASSERT_TRUE(k->start(&why)) << why;
    EXPECT_EQ(info_->zoneOffsetSeconds, zone);
    EXPECT_EQ(k->refresh(), 0u);
    ASSERT_EQ(postTimeGroupMessage(0xE0F, 0, 0), 1);
    // One change gives two messages, then the sentinel; a refresh that announced the offset again
    // would push the sentinel back.
    EXPECT_EQ(time.waitFor(3),
              (std::vector<GroupMessage>{{MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}, {0xE0F, 0, 0}}));
    // This sentinel must be the first message here: one with a mask before it would mean that the
    // look had also announced a network field.
    ASSERT_EQ(postNetworkGroupMessage(0xE10, 0, 0), 1);
    EXPECT_EQ(network.waitFor(1), (std::vector<GroupMessage>{{0xE10, 0, 0}})) << "the zone offset is no network field";
}

TEST_F(KeeperTest, ASecondKeeperOfTheRecordRefusesAndNamesTheFirst) {
    FakeNetwork* first = nullptr;
    FakeNetwork* second = nullptr;
    auto a = makeKeeper(&first);
    auto b = makeKeeper(&second);
    std::string why;
    ASSERT_TRUE(a->start(&why)) << why;
    // Both keepers want the same shared record, so b is refused even within one process, and why
    // is filled with the reason.
    EXPECT_FALSE(b->start(&why));
    EXPECT_NE(why.find("another keeper keeps"), std::string::npos) << why;
    EXPECT_NE(why.find("process "), std::string::npos) << why;
    EXPECT_TRUE(second->asked.empty()) << "the refused keeper looked at the OS";
    // Once the first stops, the record can be kept again.
    a->stop();
    // Stopping a is enough to give the record up; it need not be destroyed first.
    EXPECT_TRUE(b->start(&why)) << why;
}

}  // namespace
