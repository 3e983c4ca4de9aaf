// Tracking the current adapter and publishing it: what lands in the record,
// the priority-change log line, and the exact messages "networkGroup" gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/publication.h"
#include "platform/log.h"
#include "service/messages.h"
#include "tests/fakes/adapter_list_access.h"
#include "tests/fakes/group_marker.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::adapterRecord;
using linkmond_test::GroupInbox;
using linkmond_test::IsolatedDirs;
using linkmond_test::messagesBeforeMarker;
using ::testing::ElementsAreArray;

// Must match the logged text exactly, since the test compares whole lines.
constexpr const char* kPriorityLine = "adapter priority change,use the highest priority adapter and relogin";

// The fields publication writes, as texts so that a failure reads plainly.
struct Published {
    std::string local;
    std::string primary;
    std::string secondary;
    // Wider than the record's byte on purpose of printing: a std::uint8_t would be streamed as a
    // character, not as 0 or 1.
    int cable;

    bool operator==(const Published&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Published& p) {
        return os << "{" << p.local << ", dns " << p.primary << " / " << p.secondary << ", cable " << p.cable << "}";
    }
};

// The result is in network byte order, the form the record holds, so it can be stored without a
// swap.
std::uint32_t addr(const std::string& text) { return chInAddr(text).toInAddr().s_addr; }

std::string text(in_addr a) {
    char buf[16];
    const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// Sets just the four compared fields, so the other values from freshRecord stay as they were.
void write(SharedNetInfo& info, const Published& p) {
    info.localIpv4.s_addr = addr(p.local);
    info.primaryDnsIpv4.s_addr = addr(p.primary);
    info.secondaryDnsIpv4.s_addr = addr(p.secondary);
    info.cableConnected = static_cast<std::uint8_t>(p.cable);
}

Published read(const SharedNetInfo& info) {
    return {text(info.localIpv4), text(info.primaryDnsIpv4), text(info.secondaryDnsIpv4), info.cableConnected};
}

// A record as a new service finds it, with wanStaIpv4 spoilt so that every
// case shows it is written.
SharedNetInfo freshRecord() {
    SharedNetInfo info;
    // Clears the whole record first, so every field not set below has a known value of zero.
    std::memset(&info, 0, sizeof info);
    info.cableConnected = 1;
    info.wanStaIpv4 = 7;
    info.wanTypeIpv4 = 2;
    info.zoneOffsetSeconds = 28800;
    return info;
}

// Counts the priority-change lines logged while it lives.
class LogCounter {
public:
    // The callback keeps a pointer to this object, so it must not outlive it. It stores every
    // "NetworkServer" line with its level in front, for example "2 adapter priority change,...",
    // so an unexpected line from that module also fails the comparison. The mutex covers lines
    // logged on another thread.
    LogCounter() {
        previous_ = platform::setLogObserver([this](int level, std::string_view module, std::string_view line) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (module == "NetworkServer") lines_.emplace_back(std::to_string(level) + " " + std::string(line));
        });
    }
    // Putting the previous observer back drops the callback before the members it uses are
    // destroyed.
    ~LogCounter() { platform::setLogObserver(previous_); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    platform::LogObserver previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Two adapters X and Y, each with its DNS pair padded by the fallback as the
// scan does; ll is an address that gives no usable link.
const AdapterInfo X5 = adapterRecord("eth0", "0A00000000AA", "10.0.0.5", {"10.0.0.1", "8.8.8.8"});
// Shares X5's name and MAC and differs in address alone, which lets a case offer a second address
// of the published adapter.
const AdapterInfo X6 = adapterRecord("eth0", "0A00000000AA", "10.0.0.6", {"10.0.0.1", "8.8.8.8"});
const AdapterInfo Y7 = adapterRecord("eth1", "0A00000000BB", "10.0.1.7", {"10.0.1.1", "8.8.8.8"});
const AdapterInfo Yll = adapterRecord("eth1", "0A00000000BB", "169.254.3.4");
// This record and NoMac7 have different names but both lack a MAC, so a comparison by MAC sees
// them as one adapter.
const AdapterInfo NoMac5 = adapterRecord("tun0", "", "10.0.0.5", {"10.0.0.1", "8.8.8.8"});
const AdapterInfo NoMac7 = adapterRecord("tun1", "", "10.0.1.7", {"10.0.1.1", "8.8.8.8"});

// Same identity and address as X5, so the cases using it vary in nothing but the server list.
AdapterInfo x5WithDns(std::initializer_list<std::string> dns) {
    return adapterRecord("eth0", "0A00000000AA", "10.0.0.5", dns);
}

// Cable is 1 although no address is set, as in freshRecord. The first usable adapter therefore
// brings no link change, and FirstCycle expects MSG_STATUS_CHANGED alone. kNothing has the same
// addresses but cable 0.
const Published kInitial{"0.0.0.0", "0.0.0.0", "0.0.0.0", 1};
const Published kX5{"10.0.0.5", "10.0.0.1", "8.8.8.8", 1};
const Published kX5Down{"10.0.0.5", "10.0.0.1", "8.8.8.8", 0};
const Published kY7{"10.0.1.7", "10.0.1.1", "8.8.8.8", 1};
const Published kNothing{"0.0.0.0", "0.0.0.0", "0.0.0.0", 0};
Published x5Dns(const char* primary, const char* secondary) { return {"10.0.0.5", primary, secondary, 1}; }

// One update cycle: the state before it, the adapters offered, and everything that must be seen
// afterwards. The order of records matters, because the first entry is the preferred one: {Y7, X5}
// moves to Y7, while {X5} alone stays.
struct PublishCase {
    const char* name;
    // An empty string is a different case from nullopt: the file is then written, with the key
    // present but without a value.
    std::optional<std::string> lastLocalIp;  // nullopt: no system.ini
    Published before;
    std::list<AdapterInfo> records;
    Published after;
    int priorityLines;
    // The exact messages in posting order; an empty list demands that none is sent.
    std::vector<std::uint32_t> messages;
    // Makes GoogleTest print the case name in failure reports instead of the raw contents of the
    // struct.
    friend void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }
};

class Publication : public ::testing::TestWithParam<PublishCase> {
protected:
    IsolatedDirs dirs;
};

TEST_P(Publication, WritesTheRecordAndAnnouncesEachChange) {
    const PublishCase& c = GetParam();
    // Has to be written before the update runs, since the update is what the stored address should
    // influence.
    if (c.lastLocalIp) dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=" + *c.lastLocalIp + "\n");
    // The group must exist before the update: a post without a group fails and its message would
    // never be seen here.
    GroupInbox networkGroup(NETWORK_GROUP_NAME);
    LogCounter log;
    NetworkAdapterList set;
    // Places the records in the set directly, so the outcome does not depend on the adapters of
    // the machine running the test.
    NetworkAdapterListTestAccess::setRecords(set, c.records);
    SharedNetInfo info = freshRecord();
    write(info, c.before);

    EXPECT_TRUE(updateCurrentAdapter(set, &info));

    EXPECT_EQ(read(info), c.after);
    // Expected in every case, even for an empty set or an unchanged address; the 7 from
    // freshRecord shows that the field was written.
    EXPECT_EQ(info.wanStaIpv4, 2);
    // Builds priorityLines copies of the expected line, so 0 gives an empty vector and demands
    // silence. The "2 " is the level that LogCounter puts in front.
    EXPECT_EQ(log.lines(), std::vector<std::string>(c.priorityLines, std::string("2 ") + kPriorityLine));
    EXPECT_THAT(messagesBeforeMarker(networkGroup), ElementsAreArray(c.messages));
}

// The priority line appears only when the published adapter is still offered but one with another
// MAC is preferred. That switch has its own messages: to Y7 it posts MSG_NETWORK_UP though cable
// stays 1, and to Yll it posts no MSG_NETWORK_DOWN though cable falls to 0. Without a switch, up
// and down follow the cable value: kX5 to Yll goes from 1 to 0 and adds MSG_NETWORK_DOWN, while
// kX5Down to X5 changes nothing but cable and gives MSG_NETWORK_UP alone.
INSTANTIATE_TEST_SUITE_P(
    Tracking, Publication,
    ::testing::Values(
        // Another address of the published adapter is preferred: stay.
        PublishCase{"SameMacKeepsPublished", std::nullopt, kX5, {X6, X5}, kX5, 0, {}},
        PublishCase{"SwitchToOtherAdapter", std::nullopt, kX5, {Y7, X5}, kY7, 1, {MSG_STATUS_CHANGED, MSG_NETWORK_UP}},
        PublishCase{"SwitchToUnusableAddress",
                    std::nullopt,
                    kX5,
                    {Yll, X5},
                    {"169.254.3.4", "0.0.0.0", "0.0.0.0", 0},
                    1,
                    {MSG_STATUS_CHANGED}},
        PublishCase{"NoMacOnBothIsSameAdapter", std::nullopt, kX5, {NoMac7, NoMac5}, kX5, 0, {}},
        PublishCase{"PublishedGoneTakesPreferred", std::nullopt, kX5, {Y7}, kY7, 0, {MSG_STATUS_CHANGED}},
        PublishCase{"PublishedGoneLinkLost",
                    std::nullopt,
                    kX5,
                    {Yll},
                    {"169.254.3.4", "0.0.0.0", "0.0.0.0", 0},
                    0,
                    {MSG_STATUS_CHANGED, MSG_NETWORK_DOWN}},
        PublishCase{"LinkBackOnSameAddress", std::nullopt, kX5Down, {X5}, kX5, 0, {MSG_NETWORK_UP}},
        PublishCase{"EmptySet", std::nullopt, kX5, {}, kNothing, 0, {MSG_STATUS_CHANGED, MSG_NETWORK_DOWN}},
        PublishCase{"FirstCycle", std::nullopt, kInitial, {X5}, kX5, 0, {MSG_STATUS_CHANGED}}),
    [](const auto& tc) { return std::string(tc.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LastLocalIp, Publication,
    ::testing::Values(
        PublishCase{"LostGivesStatusThenDown", "10.0.0.5", kX5, {Y7}, kY7, 0, {MSG_STATUS_CHANGED, MSG_NETWORK_DOWN}},
        PublishCase{"LostWithLinkChangeGivesThird",
                    "10.0.0.5",
                    kX5Down,
                    {Y7},
                    kY7,
                    0,
                    {MSG_STATUS_CHANGED, MSG_NETWORK_DOWN, MSG_NETWORK_UP}},
        PublishCase{"LostToUnusableAddress",
                    "10.0.0.5",
                    kX5,
                    {Yll},
                    {"169.254.3.4", "0.0.0.0", "0.0.0.0", 0},
                    0,
                    {MSG_STATUS_CHANGED, MSG_NETWORK_DOWN, MSG_NETWORK_DOWN}},
        PublishCase{"EqualsNewAddress", "10.0.1.7", kX5, {Y7}, kY7, 0, {MSG_STATUS_CHANGED}},
        PublishCase{"EmptyValue", "", kX5, {Y7}, kY7, 0, {MSG_STATUS_CHANGED}},
        PublishCase{"StillPublished", "10.0.0.5", kX5, {X5}, kX5, 0, {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

INSTANTIATE_TEST_SUITE_P(DnsPair, Publication,
                         ::testing::Values(PublishCase{"ServerAndFallback",
                                                       std::nullopt,
                                                       x5Dns("0.0.0.0", "0.0.0.0"),
                                                       {x5WithDns({"10.0.0.1", "8.8.8.8"})},
                                                       x5Dns("10.0.0.1", "8.8.8.8"),
                                                       0,
                                                       {MSG_STATUS_CHANGED}},
                                           PublishCase{"FallbackAlone",
                                                       std::nullopt,
                                                       x5Dns("0.0.0.0", "0.0.0.0"),
                                                       {x5WithDns({"8.8.8.8"})},
                                                       x5Dns("8.8.8.8", "0.0.0.0"),
                                                       0,
                                                       {MSG_STATUS_CHANGED}},
                                           PublishCase{"ThreeServersGiveFirstTwo",
                                                       std::nullopt,
                                                       x5Dns("0.0.0.0", "0.0.0.0"),
                                                       {x5WithDns({"10.0.0.1", "10.0.0.2", "10.0.0.3"})},
                                                       x5Dns("10.0.0.1", "10.0.0.2"),
                                                       0,
                                                       {MSG_STATUS_CHANGED}},
                                           PublishCase{"NoServers",
                                                       std::nullopt,
                                                       x5Dns("10.0.0.1", "8.8.8.8"),
                                                       {x5WithDns({})},
                                                       x5Dns("0.0.0.0", "0.0.0.0"),
                                                       0,
                                                       {MSG_STATUS_CHANGED}},
                                           PublishCase{"Ipv6ServersSkipped",
                                                       std::nullopt,
                                                       x5Dns("0.0.0.0", "0.0.0.0"),
                                                       {x5WithDns({"2001:db8::53", "10.0.0.1", "fe80::1", "10.0.0.2"})},
                                                       x5Dns("10.0.0.1", "10.0.0.2"),
                                                       0,
                                                       {MSG_STATUS_CHANGED}},
                                           PublishCase{"OnlySecondaryChanged",
                                                       std::nullopt,
                                                       x5Dns("10.0.0.1", "8.8.8.8"),
                                                       {x5WithDns({"10.0.0.1", "10.0.0.2"})},
                                                       x5Dns("10.0.0.1", "10.0.0.2"),
                                                       0,
                                                       {MSG_STATUS_CHANGED}},
                                           PublishCase{"Unchanged",
                                                       std::nullopt,
                                                       x5Dns("10.0.0.1", "10.0.0.2"),
                                                       {x5WithDns({"10.0.0.1", "10.0.0.2"})},
                                                       x5Dns("10.0.0.1", "10.0.0.2"),
                                                       0,
                                                       {}}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The set holds a usable adapter, so the false result can only stem from the null record. Both
// entry points are called, because publishAdapter can also be reached without going through
// updateCurrentAdapter.
TEST(PublicationWithoutRecord, WritesNothingAndSaysSo) {
    IsolatedDirs dirs;
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, {X5});
    EXPECT_FALSE(updateCurrentAdapter(set, nullptr));
    EXPECT_FALSE(publishAdapter(nullptr, X5));
}

}  // namespace
