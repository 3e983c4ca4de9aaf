// The adapter scan, against adapter tables and device answers of the tests'
// own making.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter_info.h"
#include "platform/iphlpapi.h"
#include "platform/log.h"
#include "tests/fakes/adapter_list_access.h"
#include "tests/fakes/fake_adapter_os.h"

namespace {

using linkmond_test::AdapterBuilder;
using linkmond_test::FakeAdapterOs;

// Lines logged under the scan's module name.
class ScanLog {
public:
    // The observer holds this object's address, so a ScanLog must stay where it was built for as
    // long as it is installed. The observer it replaces is kept so that the destructor can put it
    // back.
    ScanLog() {
        previous_ = platform::setLogObserver([this](int level, std::string_view module, std::string_view text) {
            // Lines of other modules are dropped before the lock is taken, so a test that expects
            // an empty log is not upset by them.
            if (module != "NetworkAdapterList") return;
            std::lock_guard<std::mutex> lock(mutex_);
            // The level goes in front of the text, so an expected line such as "2 Scan network
            // error 8" checks both at once.
            lines_.push_back(std::to_string(level) + " " + std::string(text));
        });
    }
    // The body of a destructor runs before the members are destroyed, so the observer is gone
    // before the mutex and the lines it uses.
    ~ScanLog() { platform::setLogObserver(std::move(previous_)); }
    // Hands over the lines gathered since the last call and leaves none behind. Tests call it once
    // to throw away the lines of a preparing scan and again to see those of the scan under test.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    platform::LogObserver previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// "name|MAC|ip|dns,dns|virtual" per record, in list order.
std::vector<std::string> describe(NetworkAdapterList& set) {
    std::vector<std::string> out;
    for (const AdapterInfo& r : NetworkAdapterListTestAccess::records(set)) {
        std::string dns;
        for (const chInAddr& d : r.dnsServers) {
            // Appended piece by piece: GCC 12 at -O3 misreads "," + text as an
            // overlapping copy (-Wrestrict).
            if (!dns.empty()) dns += ',';
            dns += d.toString();
        }
        // A record without servers would give an empty field between two bars, and one without a
        // hardware address an empty second field, so the number of bars stays the same.
        out.push_back(r.name + "|" + r.mac + "|" + r.ip.toString() + "|" + dns + "|" + (r.isVirtual ? "v" : "-"));
    }
    return out;
}

// Keeps list order and duplicates, so comparing the result with a vector also checks the order of
// the records.
std::vector<std::string> addressesOf(NetworkAdapterList& set) {
    std::vector<std::string> out;
    for (const AdapterInfo& r : NetworkAdapterListTestAccess::records(set)) out.push_back(r.ip.toString());
    return out;
}

// Members are built from top to bottom and destroyed in reverse: the fake OS and the log observer
// are in place before the list exists and outlast it.
class AdapterScan : public ::testing::Test {
protected:
    FakeAdapterOs os;
    ScanLog log;
    NetworkAdapterList set;
};

// --- which adapters count --------------------------------------------------

struct FilterCase {
    const char* what;
    std::function<void(AdapterBuilder&)> edit;
    // An empty string is not the same as nullptr: it asks for a record whose MAC text is empty.
    const char* expectedMac;  // nullptr: the adapter gives no record
};

// Each case changes one property of an adapter that would otherwise be accepted, so a wrong result
// points at that property. The rows come in pairs around a limit: all zeros is dropped but a last
// byte of 1 is kept, and all ones is dropped but a last byte of FE is kept.
TEST_F(AdapterScan, KeepsOnlyUsableAdapters) {
    const std::vector<FilterCase> cases = {
        {"Ethernet, up", [](AdapterBuilder&) {}, "001A2B3C4D5E"},
        {"tunnel", [](AdapterBuilder& a) { a.type(IF_TYPE_TUNNEL); }, nullptr},
        {"loopback", [](AdapterBuilder& a) { a.type(IF_TYPE_SOFTWARE_LOOPBACK); }, nullptr},
        {"PPP", [](AdapterBuilder& a) { a.type(IF_TYPE_PPP); }, "001A2B3C4D5E"},
        {"Wi-Fi", [](AdapterBuilder& a) { a.type(IF_TYPE_IEEE80211); }, "001A2B3C4D5E"},
        {"down", [](AdapterBuilder& a) { a.oper(IfOperStatusDown); }, nullptr},
        {"unknown state", [](AdapterBuilder& a) { a.oper(IfOperStatusUnknown); }, nullptr},
        {"dormant", [](AdapterBuilder& a) { a.oper(IfOperStatusDormant); }, nullptr},
        {"not present", [](AdapterBuilder& a) { a.oper(IfOperStatusNotPresent); }, nullptr},
        {"testing", [](AdapterBuilder& a) { a.oper(IfOperStatusTesting); }, "001A2B3C4D5E"},
        {"lower layer down", [](AdapterBuilder& a) { a.oper(IfOperStatusLowerLayerDown); }, "001A2B3C4D5E"},
        {"state beyond the known ones", [](AdapterBuilder& a) { a.oper(9); }, "001A2B3C4D5E"},
        {"no hardware address", [](AdapterBuilder& a) { a.hardware({}); }, ""},
        {"all-zero address",
         [](AdapterBuilder& a) {
             a.hardware({0, 0, 0, 0, 0, 0});
         },
         nullptr},
        {"all-zero six bytes, then more",
         [](AdapterBuilder& a) {
             a.hardware({0, 0, 0, 0, 0, 0, 0x12, 0x34});
         },
         nullptr},
        {"00-00-00-00-00-01",
         [](AdapterBuilder& a) {
             a.hardware({0, 0, 0, 0, 0, 1});
         },
         "000000000001"},
        {"all-ones address", [](AdapterBuilder& a) { a.mac("ff:ff:ff:ff:ff:ff"); }, nullptr},
        {"FF-FF-FF-FF-FF-FE", [](AdapterBuilder& a) { a.mac("ff:ff:ff:ff:ff:fe"); }, "FFFFFFFFFFFE"},
        {"short address, six bytes formatted",
         [](AdapterBuilder& a) {
             // Two bytes are given but the expected text has twelve digits: the missing four bytes
             // show as zeros, and the length does not shorten the text.
             a.hardware({0xab, 0xcd});
         },
         "ABCD00000000"},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        os.table.clear();
        AdapterBuilder a = os.table.adapter("eth0");
        // The usable values are set before the case's edit, so the edit can override them, as
        // hardware({}) does with this MAC.
        a.mac("00:1a:2b:3c:4d:5e").ipv4("192.168.1.10");
        c.edit(a);
        // A new list for each case, because a scan that finds nothing usable must be judged
        // without records left by the case before.
        NetworkAdapterList fresh;
        fresh.scanAdapters();
        const auto records = NetworkAdapterListTestAccess::records(fresh);
        // The pointer is tested, not the text, so the case that expects "" takes the other branch
        // and must find a record.
        if (c.expectedMac == nullptr) {
            EXPECT_TRUE(records.empty());
        } else {
            // Has to be an ASSERT: front() on an empty vector is undefined, and this leaves the
            // test before it is reached.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records.front().mac, c.expectedMac);
        }
    }
    // Checked once after the loop, so it covers the handles of every case, including those whose
    // adapter was dropped.
    EXPECT_EQ(os.openDevices(), 0);
    EXPECT_TRUE(log.take().empty());
}

TEST_F(AdapterScan, OneRecordPerUsableIpv4Address) {
    os.table.adapter("eth0")
        .unicastWithoutAddress()
        .ipv6("fe80::1")
        .ipv6("::ffff:10.1.2.3")  // IPv4-mapped: still IPv6
        .ipv4("0.0.0.0")
        .ipv4("169.254.7.7")
        .ipv4("169.253.1.1")
        .ipv4("170.254.1.1")
        .ipv4("192.168.1.10");
    EXPECT_EQ(set.scanAdapters(), 3);
    EXPECT_EQ(addressesOf(set), (std::vector<std::string>{"169.253.1.1", "170.254.1.1", "192.168.1.10"}));
}

TEST_F(AdapterScan, BuildsRecordsInTableOrder) {
    // The first adapter has a name outside ASCII and two addresses, so it must give two records
    // that share name, MAC and servers. The name is expected back as UTF-8: U+00E9 becomes c3 a9
    // and U+4E2D becomes e4 b8 ad.
    os.table.adapter("eth0")
        .friendly(u"LAN \u00e9\u4e2d")
        .mac("00:1a:2b:3c:4d:5e")
        .ipv4("192.168.1.10")
        .ipv4("192.168.1.11")
        .dns("10.0.0.1")
        .dns("10.0.0.2")
        .adapter("vbox0")
        .mac("0a:00:27:00:00:01")
        .ipv4("10.9.0.1");
    // The permanent address differs from the table's MAC in its first byte, 08 against 0a. The
    // record must show the table's MAC, while the virtual flag comes from this one.
    os.device("vbox0").permanentMac({0x08, 0x00, 0x27, 0x00, 0x00, 0x01});

    // The list starts empty, so the reported change equals the number of records: two from the
    // first adapter and one from vbox0.
    EXPECT_EQ(set.scanAdapters(), 3);
    EXPECT_EQ(describe(set), (std::vector<std::string>{
                                 "LAN \xc3\xa9\xe4\xb8\xad|001A2B3C4D5E|192.168.1.10|10.0.0.1,10.0.0.2|-",
                                 "LAN \xc3\xa9\xe4\xb8\xad|001A2B3C4D5E|192.168.1.11|10.0.0.1,10.0.0.2|-",
                                 "vbox0|0A0027000001|10.9.0.1|8.8.8.8|v",
                             }));
}

// The virtual flag follows the permanent address the device reports, not the
// address the adapter currently uses.
TEST_F(AdapterScan, VirtualFlagFollowsThePermanentAddress) {
    // The four adapters cover the ways the flag can come out: two where the table's MAC and the
    // device disagree, and two where the device gives no answer.
    os.table.adapter("nic0")
        .mac("00:50:56:aa:bb:cc")
        .ipv4("10.0.0.1")  // VMware-like, but a real card
        .adapter("vm0")
        .mac("00:11:22:33:44:55")
        .ipv4("10.0.0.2")  // a VM adapter, address changed
        .adapter("gone0")
        .mac("00:50:56:00:00:01")
        .ipv4("10.0.0.3")
        .adapter("mute0")
        .mac("08:00:27:00:00:01")
        .ipv4("10.0.0.4");
    os.device("nic0").permanentMac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    os.device("vm0").permanentMac({0x00, 0x1c, 0x42, 0x01, 0x02, 0x03});
    // No handle comes back here, whereas mute0 below opens and then fails its query. Both must
    // keep their record with the flag off, although their table MACs look virtual.
    os.device("gone0").openFails();
    os.device("mute0").queryFails();

    set.scanAdapters();
    EXPECT_EQ(describe(set), (std::vector<std::string>{
                                 "nic0|005056AABBCC|10.0.0.1|8.8.8.8|-",
                                 "vm0|001122334455|10.0.0.2|8.8.8.8|v",
                                 "gone0|005056000001|10.0.0.3|8.8.8.8|-",
                                 "mute0|080027000001|10.0.0.4|8.8.8.8|-",
                             }));
    // The one that matters is mute0: its handle was opened, so it has to be closed even though the
    // query failed.
    EXPECT_EQ(os.openDevices(), 0);
}

// Every adapter that passes the type and state filters is asked, also one
// that is dropped afterwards for its hardware address or its addresses.
TEST_F(AdapterScan, AsksTheDeviceOfEveryAdapterPastTypeAndState) {
    os.table.adapter("tun0")
        .type(IF_TYPE_TUNNEL)
        .ipv4("10.8.0.1")
        .adapter("eth0")
        .oper(IfOperStatusDown)
        .ipv4("10.0.0.1")
        .adapter("eth1")
        .hardware({0, 0, 0, 0, 0, 0})
        .ipv4("10.0.0.2")
        .adapter("eth2")
        .ipv6("2001:db8::1")
        .adapter("eth3")
        .ipv4("10.0.0.3");
    // Three devices are asked but only eth3 gives a record: eth1 has an all-zero hardware address
    // and eth2 has no IPv4 address.
    EXPECT_EQ(set.scanAdapters(), 1);
    // The path is "//./" followed by the adapter's name, and the devices are opened in table
    // order.
    EXPECT_EQ(os.openedPaths(), (std::vector<std::string>{"//./eth1", "//./eth2", "//./eth3"}));
}

TEST_F(AdapterScan, PadsTheDnsListWithTheFallback) {
    struct Case {
        std::vector<std::string> servers;  // "-" is an entry without a socket address
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "8.8.8.8"},
        {{"10.0.0.1"}, "10.0.0.1,8.8.8.8"},
        {{"10.0.0.1", "10.0.0.2"}, "10.0.0.1,10.0.0.2"},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.1,10.0.0.2,10.0.0.3"},
        {{"0.0.0.0", "10.0.0.1"}, "10.0.0.1,8.8.8.8"},
        {{"169.254.1.1"}, "169.254.1.1,8.8.8.8"},
        {{"2001:db8::53", "fe80::1"}, "8.8.8.8"},
        {{"-", "10.0.0.1", "2001:db8::53", "10.0.0.2"}, "10.0.0.1,10.0.0.2"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& s : c.servers) label += s + " ";
        SCOPED_TRACE(label);
        os.table.clear();
        AdapterBuilder a = os.table.adapter("eth0");
        // Two addresses give two records, and the loop at the end checks that both carry the
        // complete server list, not just the first.
        a.ipv4("192.168.1.10").ipv4("192.168.1.11");
        for (const std::string& s : c.servers) {
            if (s == "-")
                a.dnsWithoutAddress();
            else
                a.dns(s);
        }
        NetworkAdapterList fresh;
        fresh.scanAdapters();
        const auto lines = describe(fresh);
        ASSERT_EQ(lines.size(), 2u);
        // The bars on both sides make this a match of the whole field: a list with one server too
        // many would contain the expected text but not the bars around it.
        for (const std::string& line : lines) EXPECT_NE(line.find("|" + c.expected + "|"), std::string::npos) << line;
    }
}

// --- what a scan reports ---------------------------------------------------

TEST_F(AdapterScan, ReportsChangesOfTheAddresses) {
    struct Case {
        const char* what;
        std::vector<const char*> before;
        std::vector<const char*> after;
        // What the second scan returns. It is the new count minus the old one, so three to one
        // gives 1 - 3 = -2. In the rows with equal counts it is 1 when an old address is missing
        // from the new table, and 0 when each old address is still there in whatever order.
        int expected;
        // True just for the rows where the count stays the same and the result is 1; a change in
        // the count is reported by the return value alone.
        bool logged;
    };
    const std::vector<Case> cases = {
        {"three to one", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.1"}, -2, false},
        {"none to two", {}, {"10.0.0.1", "10.0.0.2"}, 2, false},
        {"none to none", {}, {}, 0, false},
        {"same", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, 0, false},
        {"one replaced", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.9"}, 1, true},
        {"all replaced, still one line", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.8", "10.0.0.9"}, 1, true},
        {"reordered", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"}, 0, false},
        {"A,A to A,B", {"10.0.0.1", "10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, 0, false},
    };
    auto fill = [&](const std::vector<const char*>& addresses) {
        os.table.clear();
        // Loopback keeps the table non-empty when no address is usable.
        os.table.adapter("lo").type(IF_TYPE_SOFTWARE_LOOPBACK).ipv4("127.0.0.1");
        // Each address gets an adapter of its own, so a replaced address changes one adapter while
        // the names eth0, eth1 and so on stay the same.
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            os.table.adapter("eth" + std::to_string(i)).ipv4(addresses[i]);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkAdapterList fresh;
        fill(c.before);
        // The first scan starts from an empty list, so its result is the full count, and 0 for an
        // empty "before".
        EXPECT_EQ(fresh.scanAdapters(), static_cast<int>(c.before.size()));
        log.take();
        fill(c.after);
        EXPECT_EQ(fresh.scanAdapters(), c.expected);
        EXPECT_EQ(log.take(),
                  c.logged ? std::vector<std::string>{"2 Adapter count is not changed, but adapter ip is changed"}
                           : std::vector<std::string>{});
        // Converted to strings so that the comparison is by text; the cases hold plain character
        // pointers.
        std::vector<std::string> after(c.after.begin(), c.after.end());
        // Checked in every case, also where the result was 0: after "reordered" the list must show
        // the new order.
        EXPECT_EQ(addressesOf(fresh), after);
    }
}

TEST_F(AdapterScan, ReplacesRecordsWhoseOnlyChangeIsNotAnAddress) {
    os.table.adapter("eth0").ipv4("10.0.0.1").dns("10.0.0.53");
    set.scanAdapters();
    os.table.clear();
    // Name, MAC, second-level details of the server list and, through the device below, the
    // virtual flag all change; the IP address is the one thing that stays.
    os.table.adapter("eth0").friendly(u"Renamed").mac("00:0c:29:00:00:01").ipv4("10.0.0.1").dns("10.0.0.54");
    os.device("eth0").permanentMac({0x00, 0x0c, 0x29, 0, 0, 1});

    // A result of 0 speaks of the addresses only. A caller must not take it to mean that the
    // records are the same as before.
    EXPECT_EQ(set.scanAdapters(), 0);
    EXPECT_EQ(describe(set), (std::vector<std::string>{"Renamed|000C29000001|10.0.0.1|10.0.0.54,8.8.8.8|v"}));
    EXPECT_TRUE(log.take().empty());
}

// A table too big for the first buffer: the retry gets the very table whose
// size the first call told, even if links change in between, and the OS is
// read once per table.
TEST_F(AdapterScan, RetriesWithTheTableItMeasured) {
    for (int i = 0; i < 300; ++i) {
        os.table.adapter("eth" + std::to_string(i))
            .ipv4("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    // Would add an adapter if the source were read a second time. The result would then be more
    // than 300 and the last address would no longer be 10.1.1.50.
    os.beforeAdaptersCall = [this](int call) {
        if (call == 2) os.table.adapter("late0").ipv4("10.3.0.1");
    };
    os.beforeIpAddrCall = [this](int call) {
        if (call == 2) os.table.adapter("late1").ipv4("10.3.0.2");
    };
    EXPECT_EQ(set.scanAdapters(), 300);
    EXPECT_EQ(os.adaptersCalls(), 1);
    EXPECT_EQ(os.ipAddrCalls(), 1);
    EXPECT_EQ(addressesOf(set).back(), "10.1.1.50");
    os.beforeAdaptersCall = nullptr;
    os.beforeIpAddrCall = nullptr;
}

// --- failures leave the list as it was ---------------------------------------

TEST_F(AdapterScan, FailuresLeaveTheListAndReportNoChange) {
    struct Case {
        const char* what;
        std::function<void(FakeAdapterOs&)> arrange;
        std::vector<std::string> expectedLog;
        // An overflow is tried once more and then given up, hence 2; any other outcome ends after
        // the first call.
        int expectedTableCalls;
    };
    const std::vector<Case> cases = {
        {"overflow on both calls",
         [](FakeAdapterOs& f) { f.failAdapters(ERROR_BUFFER_OVERFLOW); },
         {"2 Scan network error 111"},
         2},
        {"another error",
         [](FakeAdapterOs& f) { f.failAdapters(ERROR_NOT_ENOUGH_MEMORY); },
         {"2 Scan network error 8"},
         1},
        {"no adapters at all", [](FakeAdapterOs& f) { f.table.clear(); }, {"2 Scan network error 232"}, 1},
        {"IPv4 table fails", [](FakeAdapterOs& f) { f.failIpAddrTable(ERROR_NOT_SUPPORTED); }, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made after the fixture's own fake, this one answers the scans while it lives. A new one
        // per case keeps an arranged failure from reaching the next case.
        FakeAdapterOs fake;
        NetworkAdapterList fresh;
        fake.table.adapter("eth0").ipv4("10.0.0.1").adapter("eth1").ipv4("10.0.0.2");
        // The list has to hold records before the failure, or "left as it was" could not be told
        // from "emptied".
        ASSERT_EQ(fresh.scanAdapters(), 2);
        const auto before = describe(fresh);
        // The counters also include the good scan above, so the checks below compare against these
        // starting values.
        const int callsBefore = fake.adaptersCalls();
        const auto opensBefore = fake.openedPaths().size();
        log.take();

        c.arrange(fake);
        EXPECT_EQ(fresh.scanAdapters(), 0);
        EXPECT_EQ(log.take(), c.expectedLog);
        // Compares whole records, so a failed scan may not touch names, servers or flags either.
        EXPECT_EQ(describe(fresh), before);
        EXPECT_EQ(fake.adaptersCalls() - callsBefore, c.expectedTableCalls);
        // This includes the case where only the IPv4 table fails, so devices may be opened only
        // once both tables have been read.
        EXPECT_EQ(fake.openedPaths().size(), opensBefore) << "no device is asked on a failed scan";
        fake.beforeAdaptersCall = nullptr;
        fake.beforeIpAddrCall = nullptr;
    }
}

// --- locking -------------------------------------------------------------

TEST_F(AdapterScan, LeavesALockItDidNotTake) {
    os.table.adapter("eth0").ipv4("10.0.0.1");
    chCriticalSection& cs = set.criticalSection();
    // The scan runs while the calling thread already holds the list's lock, so it must neither
    // wait for that lock nor give it up on return.
    ASSERT_NE(cs.Lock(), 0);
    EXPECT_EQ(set.scanAdapters(), 1);
    EXPECT_NE(cs.IsLockedByThisThread(), 0);
    cs.Unlock();
    // A lock level left over by the scan would belong to the main thread, which could not notice
    // it; only another thread would be held up.
    std::thread other([&] { EXPECT_EQ(NetworkAdapterListTestAccess::records(set).size(), 1u); });
    other.join();
}

TEST_F(AdapterScan, ReadersSeeTheOldListOrTheNewOneNeverAPart) {
    std::atomic<bool> done{false};
    // Needs no lock: the reader alone writes it, and the main thread looks at it after the join.
    std::set<std::size_t> seen;
    std::thread reader([&] {
        while (!done.load()) seen.insert(NetworkAdapterListTestAccess::records(set).size());
    });
    for (int round = 0; round < 200; ++round) {
        os.table.clear();
        // The size changes on every round, so a list filled in place would pass through sizes such
        // as 1 or 4.
        const int n = round % 2 == 0 ? 3 : 5;
        for (int i = 0; i < n; ++i) os.table.adapter("eth" + std::to_string(i)).ipv4("10.0.0." + std::to_string(i + 1));
        set.scanAdapters();
    }
    // Must come before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    // Zero is allowed because the reader may look before the first scan has finished.
    for (std::size_t n : seen) EXPECT_TRUE(n == 0 || n == 3 || n == 5) << n;
}

}  // namespace
