// The explanation the scan and the choice give of themselves: every reason
// for passing an adapter or an address over, and every reason for the choice
// of the published record, named by the code that applies the rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "adapters/explanation.h"
#include "adapters/publication.h"
#include "platform/iphlpapi.h"
#include "tests/fakes/fake_adapter_os.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::FakeAdapterOs;
using linkmond_test::IsolatedDirs;
using ::testing::ElementsAre;

std::uint32_t addressOf(const char* text) { return chInAddr(std::string(text)).toInAddr().s_addr; }

// One fake OS, one adapter list and one explanation per test. The members are built in this order
// and destroyed in reverse, so the fake is in place before the list exists and outlives it.
class Explanation : public ::testing::Test {
protected:
    // Finds the first row with this name. The reference points into explain.adapters, so do not
    // keep it across another scan into explain.
    const AdapterSeen& seen(const std::string& name) {
        for (const AdapterSeen& a : explain.adapters) {
            if (a.name == name) return a;
        }
        // ASSERT macros return without a value and cannot be used here, so the failure is recorded
        // and an empty row is returned. That row is static because the caller gets a reference.
        ADD_FAILURE() << "no adapter " << name << " in the explanation";
        static const AdapterSeen none;
        return none;
    }
    IsolatedDirs dirs;
    FakeAdapterOs os;
    NetworkAdapterList set;
    ScanExplanation explain;
};

TEST_F(Explanation, NamesEveryReasonAnAdapterGivesNoRecord) {
    // The calls after adapter() apply to the entry named last. tun0, the entries in a wrong state
    // and the two with a bad hardware address carry ordinary private addresses, so the address
    // cannot be what passes them over. v6only0 is the reverse: its addresses alone are at fault.
    os.table.adapter("tun0")
        .type(IF_TYPE_TUNNEL)
        .ipv4("10.8.0.2")
        .adapter("lo")
        .type(IF_TYPE_SOFTWARE_LOOPBACK)
        .ipv4("127.0.0.1")
        .adapter("down0")
        .oper(IfOperStatusDown)
        .ipv4("10.0.1.2")
        .adapter("unknown0")
        .oper(IfOperStatusUnknown)
        .ipv4("10.0.2.2")
        .adapter("dormant0")
        .oper(IfOperStatusDormant)
        .ipv4("10.0.3.2")
        .adapter("gone0")
        .oper(IfOperStatusNotPresent)
        .ipv4("10.0.4.2")
        .adapter("zeros0")
        .hardware({0, 0, 0, 0, 0, 0})
        .ipv4("10.0.5.2")
        .adapter("ones0")
        .hardware({0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
        .ipv4("10.0.6.2")
        .adapter("v6only0")
        .ipv6("fe80::1")
        .ipv4("169.254.3.4")
        .unicastWithoutAddress()
        .ipv4("0.0.0.0")
        .adapter("eth0")
        .mac("00:1a:2b:3c:4d:5e")
        .ipv4("192.168.1.10")
        .ipv4("169.254.9.9")
        .dns("10.0.0.1");
    EXPECT_EQ(set.scanAdapters(&explain), 1);
    ASSERT_FALSE(explain.failed);

    const std::map<std::string, AdapterVerdict> expected = {
        {"tun0", AdapterVerdict::Tunnel},
        {"lo", AdapterVerdict::Loopback},
        {"down0", AdapterVerdict::OperDown},
        {"unknown0", AdapterVerdict::OperUnknown},
        {"dormant0", AdapterVerdict::OperDormant},
        {"gone0", AdapterVerdict::OperNotPresent},
        {"zeros0", AdapterVerdict::HardwareAllZero},
        {"ones0", AdapterVerdict::HardwareAllOnes},
        {"v6only0", AdapterVerdict::NoUsableIpv4},
        {"eth0", AdapterVerdict::Kept},
    };
    // Equal sizes, with every expected name found below, leave no room for an extra or repeated
    // row.
    ASSERT_EQ(explain.adapters.size(), expected.size()) << "one row per entry of the table";
    for (const auto& [name, verdict] : expected) {
        const AdapterSeen& a = seen(name);
        EXPECT_EQ(a.verdict, verdict) << name << ": " << verdictName(a.verdict);
        EXPECT_EQ(a.records, verdict == AdapterVerdict::Kept ? 1 : 0) << name;
    }
    EXPECT_FALSE(seen("down0").virtualChecked) << "the device is asked only after the type and state filters";
    EXPECT_TRUE(seen("zeros0").virtualChecked) << "and before the hardware-address test";
    ASSERT_EQ(seen("down0").unicast.size(), 1u) << "a passed-over adapter still shows its addresses";
    EXPECT_EQ(seen("down0").unicast[0].text, "10.0.1.2");

    std::vector<std::string> v6only;
    for (const AddressSeen& a : seen("v6only0").unicast) v6only.push_back(a.text + " " + verdictName(a.verdict));
    EXPECT_THAT(v6only,
                ElementsAre("fe80::1 not IPv4", "169.254.3.4 link-local", " no socket address", "0.0.0.0 0.0.0.0"));
    const AdapterSeen& eth0 = seen("eth0");
    EXPECT_EQ(eth0.mac, "001A2B3C4D5E");
    EXPECT_THAT(eth0.dnsServers, ElementsAre("10.0.0.1", "8.8.8.8")) << "the records' list, fallback included";
    EXPECT_THAT(eth0.tableDns, ElementsAre("10.0.0.1"));
    ASSERT_EQ(eth0.unicast.size(), 2u);
    EXPECT_EQ(eth0.unicast[0].verdict, AddressVerdict::Usable);
    EXPECT_EQ(eth0.unicast[1].verdict, AddressVerdict::LinkLocal);
}

TEST_F(Explanation, SaysWhichPrefixMadeAnAdapterVirtual) {
    os.table.adapter("vbox0").ipv4("192.168.56.1").adapter("eth0").ipv4("192.168.1.10");
    // The prefix is taken from the permanent address, set on the device and not in the table:
    // 08:00:27:01:02:03 matches the prefix 080027, while the address of eth0 matches none and
    // leaves virtualPrefix empty.
    os.device("vbox0").permanentMac({0x08, 0x00, 0x27, 0x01, 0x02, 0x03});
    os.device("eth0").permanentMac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    set.scanAdapters(&explain);
    EXPECT_EQ(seen("vbox0").permanentMac, "080027010203");
    EXPECT_EQ(seen("vbox0").virtualPrefix, "080027");
    EXPECT_EQ(seen("eth0").permanentMac, "001A2B3C4D5E");
    EXPECT_EQ(seen("eth0").virtualPrefix, "");
}

TEST_F(Explanation, AFailedScanSaysSoAndLeavesTheSet) {
    os.table.adapter("eth0").ipv4("192.168.1.10");
    // Fills the list first, so that there is a record the failed scan must not remove.
    ASSERT_EQ(set.scanAdapters(), 1);
    os.failAdapters(ERROR_GEN_FAILURE);
    EXPECT_EQ(set.scanAdapters(&explain), 0);
    // A return of 0 can also mean a good scan that found nothing usable; this flag tells the two
    // apart.
    EXPECT_TRUE(explain.failed);
    EXPECT_EQ(explain.failureCode, ERROR_GEN_FAILURE);
    EXPECT_EQ(set.getAdapterCount(), 1);
}

// The choice for a published address, with and without "LastLocalIp".
TEST_F(Explanation, NamesWhyTheChoiceWasMade) {
    struct Case {
        const char* what;
        const char* lastLocalIp;  // nullptr: no key
        const char* published;
        bool emptySet;
        CurrentReason reason;
        PreferredReason preferred;
        const char* chosen;  // address text of the chosen record ("" for the default record)
        const char* phrase;  // the start of describeChoice
    };
    // eth0 (two addresses) and eth1, none virtual; vm0 virtual.
    const std::vector<Case> cases = {
        {"published address present", nullptr, "192.168.1.11", false, CurrentReason::PublishedStillPresent,
         PreferredReason::FirstNonVirtual, "192.168.1.11", "the published address is still present"},
        {"nothing published yet", nullptr, "0.0.0.0", false, CurrentReason::PublishedGone,
         PreferredReason::FirstNonVirtual, "192.168.1.10", "the preferred choice (the first non-virtual record)"},
        {"LastLocalIp names eth1", "10.1.0.7", "0.0.0.0", false, CurrentReason::PublishedGone,
         PreferredReason::LastLocalIpMatch, "10.1.0.7", "the \"LastLocalIp\" match"},
        {"published on eth0, LastLocalIp on eth1", "10.1.0.7", "192.168.1.10", false, CurrentReason::PriorityChange,
         PreferredReason::LastLocalIpMatch, "10.1.0.7",
         "the \"LastLocalIp\" match, over the published address 192.168.1.10"},
        {"LastLocalIp matches nothing", "10.9.9.9", "0.0.0.0", false, CurrentReason::PublishedGone,
         PreferredReason::FirstRecord, "10.2.0.5", "the preferred choice (the first record: no non-virtual"},
        {"no records", nullptr, "192.168.1.10", true, CurrentReason::PublishedGone, PreferredReason::NoRecords, "",
         "none usable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake and the directories serve all the cases, so each round must replace what the
        // last one left.
        os.table.clear();
        if (c.emptySet) {
            // An empty table is a failed scan; a table with nothing usable is not.
            os.table.adapter("down0").oper(IfOperStatusDown).ipv4("10.3.0.1");
        } else {
            os.table.adapter("vm0")
                .ipv4("10.2.0.5")
                .adapter("eth0")
                .ipv4("192.168.1.10")
                .ipv4("192.168.1.11")
                .adapter("eth1")
                .ipv4("10.1.0.7");
            os.device("vm0").permanentMac({0x00, 0x0c, 0x29, 1, 2, 3});
        }
        // Written in every round: without a key the file becomes empty, which drops the
        // LastLocalIp of the round before.
        dirs.writeConfig("system.ini", c.lastLocalIp != nullptr
                                           ? std::string("[DMConnectInfo]\nLastLocalIp=") + c.lastLocalIp + "\n"
                                           : std::string());
        set.scanAdapters();
        const CurrentChoice choice = chooseCurrentAdapter(set, addressOf(c.published));
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_EQ(choice.preferred, c.preferred);
        // With no records the choice holds a default record, whose address prints as an empty
        // text.
        EXPECT_EQ(choice.record.ip.toString(), c.chosen);
        EXPECT_EQ(choice.publishedText, c.published);
        EXPECT_THAT(describeChoice(choice), ::testing::StartsWith(c.phrase));
    }
}

}  // namespace
