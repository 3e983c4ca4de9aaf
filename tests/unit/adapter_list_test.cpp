// The adapter set: counting, copying out, search by address text, the
// preferred choice with "LastLocalIp", and its locking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter_info.h"
#include "tests/fakes/adapter_list_access.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::adapterRecord;
using linkmond_test::IsolatedDirs;

// These tests fill a NetworkAdapterList with fixed records through NetworkAdapterListTestAccess
// and compare what its queries return. Two parameterized suites cover the choice of a preferred
// adapter, which also depends on a system.ini written into isolated directories, and the search by
// address text. The locking tests call the same queries while the lock is held by another thread,
// by the calling thread or by nobody. The last tests check the copied-out list and the assignment
// of a single record. Record order matters throughout, because ties and fallbacks go to the
// earliest record.
constexpr bool kVirtual = true;

std::list<AdapterInfo> recordsOf(std::initializer_list<AdapterInfo> records) { return records; }

// Texts let the matchers compare against string literals and keep the order of the servers.
std::vector<std::string> dnsTexts(const AdapterInfo& record) {
    std::vector<std::string> out;
    for (const chInAddr& d : record.dnsServers) out.push_back(d.toString());
    return out;
}

// Runs fn on a thread of its own while this thread holds the set's lock and
// tells whether it finished without waiting for the lock. The lock is released
// after a generous bound, so a wrong lock costs one slow failure, never a hang.
bool finishesWhileLockHeld(chCriticalSection& cs, const std::function<void()>& fn) {
    // Taken before the worker starts, so fn cannot run ahead of the lock.
    cs.Lock();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        fn();
        done.set_value();
    });
    // Returns as soon as the worker sets the promise; the full ten seconds pass only when fn is
    // stuck.
    const bool inTime = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Has to precede the join: a worker blocked on the lock can finish only once it is released.
    cs.Unlock();
    worker.join();
    return inTime;
}

// --- selectPreferredAdapter ------------------------------------------------

struct PreferredCase {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters and
    // digits.
    const char* name;
    std::optional<std::string> lastLocalIp;  // nullopt: no system.ini at all
    std::list<AdapterInfo> records;
    std::string expectedName;  // "" for the default record
    // Without this, a failure would show the parameter as raw bytes.
    friend void PrintTo(const PreferredCase& c, std::ostream* os) { *os << c.name; }
};

class PreferredAdapter : public ::testing::TestWithParam<PreferredCase> {
protected:
    // gtest builds a new fixture for each case, so this is set up before the body writes any
    // configuration.
    IsolatedDirs dirs;
};

TEST_P(PreferredAdapter, ChoosesAsConfigured) {
    const PreferredCase& c = GetParam();
    // An empty string still writes the file, with a key that has no value; only nullopt leaves the
    // file out.
    if (c.lastLocalIp) dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=" + *c.lastLocalIp + "\n");
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, c.records);

    const AdapterInfo chosen = set.selectPreferredAdapter();

    EXPECT_EQ(chosen.name, c.expectedName);
    // The name alone would not reveal a half-filled record, so the other fields are checked for
    // their defaults too.
    if (c.expectedName.empty()) {
        EXPECT_TRUE(chosen.mac.empty());
        EXPECT_FALSE(chosen.ip.isIPv4());
        EXPECT_TRUE(chosen.dnsServers.empty());
        EXPECT_FALSE(chosen.isVirtual);
    }
    EXPECT_EQ(set.criticalSection().IsLockedByThisThread(), 0);
}

// The records overlap on purpose: vA differs from A in its MAC and virtual flag but shares name
// and address, and B2 repeats the address of B to test which duplicate wins.
const AdapterInfo vA = adapterRecord("A", "080027000001", "10.0.0.1", {}, kVirtual);
const AdapterInfo vB = adapterRecord("B", "080027000002", "10.0.0.2", {}, kVirtual);
const AdapterInfo A = adapterRecord("A", "0A0000000001", "10.0.0.1");
const AdapterInfo B = adapterRecord("B", "0A0000000002", "10.0.0.2");
const AdapterInfo C = adapterRecord("C", "0A0000000003", "10.0.0.3");
const AdapterInfo vV = adapterRecord("V", "000C29000009", "10.0.0.9", {}, kVirtual);
const AdapterInfo B2 = adapterRecord("B2", "0A0000000022", "10.0.0.2");

INSTANTIATE_TEST_SUITE_P(
    Cases, PreferredAdapter,
    ::testing::Values(PreferredCase{"EmptySetNoConfig", std::nullopt, {}, ""},
                      PreferredCase{"EmptySetWithLastIp", "10.0.0.3", {}, ""},
                      PreferredCase{"NoConfigFirstNonVirtual", std::nullopt, recordsOf({vA, B, C}), "B"},
                      PreferredCase{"EmptyValueFirstNonVirtual", "", recordsOf({vA, B, C}), "B"},
                      PreferredCase{"OnlyVirtualGivesFirst", "", recordsOf({vA, vB}), "A"},
                      PreferredCase{"LastIpMatches", "10.0.0.3", recordsOf({A, B, C}), "C"},
                      PreferredCase{"LastIpFirstOfDuplicates", "10.0.0.2", recordsOf({A, B, B2}), "B"},
                      PreferredCase{"VirtualNeverMatches", "10.0.0.9", recordsOf({B, vV}), "B"},
                      PreferredCase{"UnknownLastIpGivesFirstEvenVirtual", "10.9.9.9", recordsOf({vA, B}), "A"},
                      PreferredCase{"UnreadableLastIpGivesFirst", "not-an-address", recordsOf({vA, B}), "A"},
                      PreferredCase{"PartialAddressIsNoPrefixMatch", "10.0.0", recordsOf({vA, B}), "A"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The set stays the same and only the file changes between calls, so a value remembered from the
// first call would return C again.
TEST(PreferredAdapterConfig, ReadsLastLocalIpAfreshOnEveryCall) {
    IsolatedDirs dirs;
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, recordsOf({A, B, C}));

    dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=10.0.0.3\n");
    EXPECT_EQ(set.selectPreferredAdapter().name, "C");
    dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=10.0.0.2\n");
    EXPECT_EQ(set.selectPreferredAdapter().name, "B");
    // The key sits in a section that is not consulted, so it counts as unset: the first
    // non-virtual record, A, is chosen and not C.
    dirs.writeConfig("system.ini", "[OtherSection]\nLastLocalIp=10.0.0.3\n");
    EXPECT_EQ(set.selectPreferredAdapter().name, "A");
    EXPECT_EQ(readLastLocalIp(), "");
}

// --- findAdapterByIp -------------------------------------------------------

struct FindCase {
    const char* name;
    std::list<AdapterInfo> records;
    std::string ipText;
    std::string expectedName;  // "" when nothing is found
    friend void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }
};

// Needs no isolated directories, since its cases write no configuration.
class FindByIp : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindByIp, FindsFirstExactTextMatch) {
    const FindCase& c = GetParam();
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, c.records);
    // None of its values occur in the case records, so any write to the output on a miss becomes
    // visible.
    const AdapterInfo sentinel = adapterRecord("untouched", "FFFFFFFFFFFF", "192.0.2.1", {"192.0.2.53"});
    AdapterInfo out = sentinel;

    const bool found = set.findAdapterByIp(c.ipText, out);

    // An empty expected name stands for "not found", so no record in these cases may have an empty
    // name.
    EXPECT_EQ(found, !c.expectedName.empty());
    if (found) {
        EXPECT_EQ(out.name, c.expectedName);
        EXPECT_EQ(out.ip.toString(), c.ipText);
    } else {
        // A failed search must leave the caller's record as it was.
        EXPECT_EQ(out.name, sentinel.name);
        EXPECT_EQ(out.mac, sentinel.mac);
        EXPECT_EQ(out.ip, sentinel.ip);
        EXPECT_EQ(dnsTexts(out), dnsTexts(sentinel));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FindByIp,
                         ::testing::Values(FindCase{"EmptySet", {}, "10.0.0.1", ""},
                                           FindCase{"EmptyTextOnFullSet", recordsOf({A, B}), "", ""},
                                           FindCase{"FirstOfDuplicates", recordsOf({A, B, B2}), "10.0.0.2", "B"},
                                           FindCase{"VirtualFound", recordsOf({B, vV}), "10.0.0.9", "V"},
                                           FindCase{"PrefixIsNoMatch", recordsOf({adapterRecord("T", "", "10.0.0.10")}),
                                                    "10.0.0.1", ""},
                                           FindCase{"TextComparedUnparsed", recordsOf({A}), "10.0.0.1 ", ""}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(FindByIpLocking, EmptyTextTakesNoLock) {
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, recordsOf({A, B}));
    AdapterInfo out;
    // Starts as true so that the final check proves the call returned false.
    bool found = true;
    EXPECT_TRUE(finishesWhileLockHeld(set.criticalSection(), [&] { found = set.findAdapterByIp("", out); }));
    EXPECT_FALSE(found);
}

// --- Locking by a thread that already holds the lock -------------------------

TEST(AdapterSetLocking, HolderKeepsTheLockThroughEveryOperation) {
    IsolatedDirs dirs;
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, recordsOf({vA, B}));
    chCriticalSection& cs = set.criticalSection();

    // Each entry also checks its result, so an operation cannot pass by giving up when the lock is
    // already held.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"getAdapterCount", [&] { EXPECT_EQ(set.getAdapterCount(), 2); }},
        {"findAdapterByIp",
         [&] {
             AdapterInfo out;
             EXPECT_TRUE(set.findAdapterByIp("10.0.0.2", out));
         }},
        {"selectPreferredAdapter", [&] { EXPECT_EQ(set.selectPreferredAdapter().name, "B"); }},
        {"getAdapterList", [&] { EXPECT_EQ(set.getAdapterList().size(), 2u); }},
    };

    ASSERT_EQ(cs.Lock(), 1);
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        run();  // a guard that locked again would dead-lock here
        // Fails if an operation released a lock that it had not taken itself.
        EXPECT_NE(cs.IsLockedByThisThread(), 0);
        // Another thread must still find the lock taken.
        std::promise<int> other;
        // The join comes before the read of the future, so get() finds the value ready.
        std::thread([&] { other.set_value(cs.IsLockedByThisThread()); }).join();
        EXPECT_EQ(other.get_future().get(), 0);
    }
    cs.Unlock();
    // One Unlock must bring the depth to zero; a level left behind by an operation would show
    // here.
    EXPECT_EQ(NetworkAdapterListTestAccess::lockDepth(set), 0);
}

TEST(AdapterSetLocking, OperationsReleaseTheLock) {
    IsolatedDirs dirs;
    NetworkAdapterList set;
    NetworkAdapterListTestAccess::setRecords(set, recordsOf({vA, B}));
    AdapterInfo out;

    set.getAdapterCount();
    set.getAdapterList();
    set.findAdapterByIp("10.0.0.2", out);
    set.findAdapterByIp("10.0.0.77", out);
    set.selectPreferredAdapter();

    EXPECT_EQ(set.criticalSection().IsLockedByThisThread(), 0);
    EXPECT_EQ(NetworkAdapterListTestAccess::lockDepth(set), 0);
    // Another thread gets the lock at once: nothing was left held.
    std::thread([&] { EXPECT_EQ(set.getAdapterCount(), 2); }).join();
}

// --- getAdapterCount / getAdapterList ------------------------------------------

TEST(AdapterList, CopiesNameAndAddressOfEveryRecordInOrder) {
    NetworkAdapterList set;
    EXPECT_EQ(set.getAdapterCount(), 0);
    EXPECT_TRUE(set.getAdapterList().empty());

    // Same name and MAC as B but another address. It must stay an entry of its own, which makes
    // the count 4 and not 3.
    const AdapterInfo secondOfB = adapterRecord("B", "0A0000000002", "10.0.1.2");
    NetworkAdapterListTestAccess::setRecords(set, recordsOf({C, vA, B, secondOfB}));

    EXPECT_EQ(set.getAdapterCount(), 4);
    // ElementsAre checks order as well, so a list sorted by name would fail: C was put in first
    // and has to come out first.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const AdapterEntry& e : set.getAdapterList()) entries.emplace_back(e.name, e.ip.toString());
    EXPECT_THAT(entries, ::testing::ElementsAre(std::pair<std::string, std::string>{"C", "10.0.0.3"},
                                                std::pair<std::string, std::string>{"A", "10.0.0.1"},
                                                std::pair<std::string, std::string>{"B", "10.0.0.2"},
                                                std::pair<std::string, std::string>{"B", "10.0.1.2"}));
}

// --- AdapterInfo as a value ------------------------------------------------------

TEST(AdapterRecord, CopyAndAssignReplaceTheDnsList) {
    const AdapterInfo source = adapterRecord("eth0", "0A0000000001", "10.0.0.1", {"10.0.0.53", "8.8.8.8"});

    const AdapterInfo copy = source;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_THAT(dnsTexts(copy), ::testing::ElementsAre("10.0.0.53", "8.8.8.8"));

    AdapterInfo target =
        adapterRecord("wlan0", "0A0000000002", "10.0.0.2", {"1.1.1.1", "1.0.0.1", "9.9.9.9"}, kVirtual);
    target = source;
    EXPECT_THAT(dnsTexts(target), ::testing::ElementsAre("10.0.0.53", "8.8.8.8"));
    EXPECT_EQ(target.name, "eth0");
    EXPECT_EQ(target.mac, "0A0000000001");
    EXPECT_EQ(target.ip, source.ip);
    EXPECT_FALSE(target.isVirtual);
    // Assignment must copy and not move: the source keeps both servers.
    EXPECT_THAT(dnsTexts(source), ::testing::ElementsAre("10.0.0.53", "8.8.8.8"));
}

}  // namespace
