/*
 * Drives the network service through its start, stop and query functions against a fake adapter
 * table, a fake clock and directories of its own. A test edits the table or emits a change event,
 * moves the clock if the timer is to fire, and then calls settle(), whose empty call on the host
 * thread returns after the work queued before it. Results are read from the number of scans, the
 * shared record, the group messages and the log. The record belongs to the process, so each test
 * asks for a fresh process before it starts anything. Change events arrive through another thread,
 * so their tests also wait in real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/change_events.h"
#include "service/change_trigger.h"
#include "platform/log.h"
#include "service/metrics.h"
#include "service/messages.h"
#include "service/network_service.h"
#include "service/service_control.h"
#include "state/shared_net_info.h"
#include "tests/fakes/fake_adapter_os.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/group_marker.h"
#include "tests/fakes/test_env.h"
#if !defined(_WIN32)
#include <sys/stat.h>

#include "tests/fakes/fifo.h"
#endif

namespace {

using namespace std::chrono_literals;
using linkmond_test::FakeAdapterOs;
using linkmond_test::GroupInbox;
using linkmond_test::IsolatedDirs;
using linkmond_test::messagesBeforeMarker;
using linkmond_test::ScopedFakeClock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace service;

// Real time, unlike the fake clock. It only limits waits that should end at once, so that a stuck
// service fails the test instead of blocking it.
constexpr auto kHangGuard = 30s;

std::string text(in_addr a) { return chInAddr(a).toString(); }

// Each case runs in a process of its own (LINKMOND_NEEDS_FRESH_PROCESS): a
// service stops itself when the process's record is not the one its runtime
// directory names, which is what a record mapped by an earlier case is.
class NetworkService : public ::testing::Test {
protected:
    void SetUp() override {
        // The process keeps the record it mapped first; start each test from
        // the values of a new record.
        record = getSharedNetInfo();
        // A fatal failure in SetUp() also keeps the test body from running, so the tests may use
        // the record without checking it.
        ASSERT_NE(record, nullptr);
        initSharedNetInfo(record);
    }
    // Runs after a failed ASSERT in a test too, and before the fixture's members are destroyed, so
    // the service thread is gone before the fakes it uses. A test that has already stopped the
    // service loses nothing by the second stop.
    void TearDown() override { stopNetworkService(); }

    // Waits until the service thread has run everything due so far.
    void settle() {
        ASSERT_NE(networkServiceInstance(), nullptr);
        ASSERT_TRUE(networkServiceInstance()->hostThread().invoke([] {}));
    }
    // The id is asked for on the host thread because etlGetCurrentTaskId() answers for the thread
    // that calls it. Capturing the local by reference works because invoke() returns only after
    // the call has run. The result is 0 if the call could not be made.
    std::uint32_t hostTaskId() {
        std::uint32_t id = 0;
        EXPECT_TRUE(networkServiceInstance()->hostThread().invoke([&] { id = etlGetCurrentTaskId(); }));
        return id;
    }

    IsolatedDirs dirs;
    ScopedFakeClock clock;
    FakeAdapterOs os;
    // Not owned. It points at the record the process has mapped, which can still be read after the
    // service has stopped.
    SharedNetInfo* record = nullptr;
};

TEST_F(NetworkService, SecondStartReturnsTheRunningInstanceUntouched) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    os.table.adapter("eth0").ipv4("192.168.1.10");
    networkService* first = startNetworkService(true);
    ASSERT_NE(first, nullptr);
    settle();
    const chThreadSnap host = first->hostThread();
    const int scans = os.adaptersCalls();
    const std::uint32_t task = loadSharedField(record->serviceTaskId);

    EXPECT_EQ(startNetworkService(false), first);
    // Gives a first cycle that was queued by mistake the time to run, so that it would show in the
    // scan count below.
    settle();
    EXPECT_EQ(first->hostThread(), host);
    EXPECT_EQ(os.adaptersCalls(), scans) << "no second start, so no second first cycle";
    EXPECT_EQ(loadSharedField(record->serviceTaskId), task);
}

// startService(true) returns once the start is over: the record already
// names the service's task, without waiting for anything else.
TEST_F(NetworkService, StartWithTheFlagReturnsOnceTheServiceHoldsTheRecord) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    ASSERT_NE(startNetworkService(true), nullptr);
    // Read before hostTaskId() is called: that call waits for the host thread and would hide a
    // start that returned too early.
    const std::uint32_t stored = loadSharedField(record->serviceTaskId);
    EXPECT_EQ(networkServiceRunning(), 1);
    EXPECT_EQ(stored, hostTaskId());
}

TEST_F(NetworkService, StopWithoutInstanceAndTwiceLeavesNoInstance) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    stopNetworkService();
    EXPECT_EQ(networkServiceInstance(), nullptr);
    ASSERT_NE(startNetworkService(true), nullptr);
    stopNetworkService();
    EXPECT_EQ(networkServiceInstance(), nullptr);
    stopNetworkService();
    EXPECT_EQ(networkServiceInstance(), nullptr);
    // The queries must also work with no instance, where they answer zero and an empty list.
    EXPECT_EQ(networkAdapterCount(), 0);
    EXPECT_TRUE(networkAdapterList().empty());
}

TEST_F(NetworkService, RestartMakesANewServiceThatStoresItsOwnTask) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    EXPECT_EQ(networkServiceRunning(), 0);
    startNetworkService(true);
    settle();
    // The id and the thread have to be noted while the first service is running, since there is no
    // host thread to ask after the stop.
    const std::uint32_t firstTask = hostTaskId();
    const chThreadSnap firstHost = networkServiceInstance()->hostThread();
    EXPECT_EQ(loadSharedField(record->serviceTaskId), firstTask);
    EXPECT_EQ(networkServiceRunning(), 1);

    stopNetworkService();
    EXPECT_EQ(networkServiceRunning(), 0) << "the stored task ended with the service thread";
    EXPECT_EQ(loadSharedField(record->serviceTaskId), firstTask) << "the record keeps its last values";

    startNetworkService(false);
    // This start was not asked to wait until it is over, so the record is read only after the host
    // thread has caught up.
    settle();
    EXPECT_FALSE(networkServiceInstance()->hostThread() == firstHost);
    const std::uint32_t secondTask = hostTaskId();
    EXPECT_NE(secondTask, firstTask);
    EXPECT_EQ(loadSharedField(record->serviceTaskId), secondTask);
    EXPECT_EQ(networkServiceRunning(), 1);
}

// The instance is reachable from the moment start returns, with an empty set
// until the first cycle has finished its scan; that cycle runs from the
// queued call, without the clock moving.
TEST_F(NetworkService, AdapterListIsEmptyUntilTheFirstCycleScanned) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    os.table.adapter("eth0").ipv4("192.168.1.10").adapter("eth1").ipv4("10.1.0.7");
    // Two signals hold the first scan open: the hook reports that the scan has begun and then
    // waits for release, and in between the test looks at the list.
    std::promise<void> scanning;
    std::promise<void> release;
    // The hook is stored as a copyable function, and a plain std::future cannot be copied into it;
    // a shared_future can.
    std::shared_future<void> released = release.get_future().share();
    os.beforeAdaptersCall = [&, released](int call) {
        // Later scans pass straight through. Setting the promise a second time would throw.
        if (call != 1) return;
        scanning.set_value();
        // The wait is limited so that the service thread can still be stopped if the test gives up
        // early.
        released.wait_for(kHangGuard);
    };
    networkService* svc = startNetworkService(true);
    ASSERT_EQ(scanning.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(networkServiceInstance(), svc);
    EXPECT_EQ(networkAdapterCount(), 0);
    EXPECT_TRUE(networkAdapterList().empty());
    release.set_value();
    settle();
    EXPECT_EQ(networkAdapterCount(), 2);
    std::vector<std::string> listed;
    for (const AdapterEntry& e : networkAdapterList()) listed.push_back(e.name + "=" + e.ip.toString());
    EXPECT_THAT(listed, ElementsAre("eth0=192.168.1.10", "eth1=10.1.0.7"));
}

// Nothing keeps the adapter-list calls of other threads away from a start:
// they see no instance, or its set empty or scanned, never anything else.
TEST_F(NetworkService, AdapterListCallsDuringAStartSeeNoInstanceOrItsSet) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    os.table.adapter("eth0").ipv4("192.168.1.10");
    std::atomic<bool> stop{false};
    // Plain vectors are enough: only the reader touches them until join(), and the test looks at
    // them after it.
    std::vector<std::int32_t> counts;
    std::vector<std::size_t> listed;
    std::thread reader([&] {
        while (!stop.load()) {
            counts.push_back(networkAdapterCount());
            listed.push_back(networkAdapterList().size());
        }
    });
    // The reader is already being launched at this point, so its calls can fall before, during and
    // after the start.
    startNetworkService(true);
    settle();
    stop = true;
    reader.join();
    // The table holds one adapter, so any count other than 0 or 1 would come from a half-built
    // set.
    for (std::int32_t c : counts) EXPECT_TRUE(c == 0 || c == 1) << c;
    for (std::size_t n : listed) EXPECT_LE(n, 1u);
    EXPECT_EQ(networkAdapterCount(), 1);
}

TEST_F(NetworkService, CycleRunsOnceAtStartThenEveryInterval) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    os.table.adapter("eth0").ipv4("192.168.1.10");
    startNetworkService(true);
    settle();
    // The number of adapter calls in one cycle is measured rather than assumed, and the later
    // checks count in multiples of it.
    const int perCycle = os.adaptersCalls();
    ASSERT_GT(perCycle, 0);

    // The advances add up: 2999 ms is too early, 3000 ms brings the second cycle, 6000 ms the
    // third, 8000 ms none and 9000 ms the fourth. The totals include the cycle at start.
    const std::vector<std::pair<std::chrono::milliseconds, int>> steps = {
        {2999ms, 1}, {1ms, 2}, {3000ms, 3}, {2000ms, 3}, {1000ms, 4}};
    for (const auto& [advance, cycles] : steps) {
        clock->advance(advance);
        settle();
        EXPECT_EQ(os.adaptersCalls(), cycles * perCycle) << "after advancing " << advance.count() << " ms";
    }
    stopNetworkService();
    // Long enough for ten more ticks. There is no host thread left to settle, so the count can be
    // read directly.
    clock->advance(30000ms);
    EXPECT_EQ(os.adaptersCalls(), 4 * perCycle) << "no cycle after stop";
}

// Each step edits the adapter table, lets one cycle run and reads what a
// member of "networkGroup" that joined for the step received.
TEST_F(NetworkService, ChangedScanIsAnnouncedOnceBeforeThePublication) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    // Joins before the service starts, so that the messages of the very first cycle are heard too.
    GroupInbox inbox(NETWORK_GROUP_NAME);
    os.table.adapter("eth0").ipv4("192.168.1.10").dns("10.0.0.1");
    startNetworkService(true);
    settle();
    // The first scan counts as a change from the empty set. The matcher checks the order as well:
    // the adapters are announced before the status.
    EXPECT_THAT(messagesBeforeMarker(inbox), ElementsAre(MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED));
    EXPECT_EQ(text(record->localIpv4), "192.168.1.10");
    EXPECT_EQ(text(record->primaryDnsIpv4), "10.0.0.1");

    struct Step {
        const char* what;
        std::function<void(FakeAdapterOs&)> edit;
        std::vector<std::uint32_t> messages;  // after the previous marker
        const char* published;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [](FakeAdapterOs&) {}, {}, "192.168.1.10"},
        {"address replaced",
         [](FakeAdapterOs& o) {
             o.table.clear();
             o.table.adapter("eth0").ipv4("192.168.1.20").dns("10.0.0.1");
         },
         {MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED},
         "192.168.1.20"},
        {"a failed scan is no change", [](FakeAdapterOs& o) { o.table.clear(); }, {}, "192.168.1.20"},
        {"last address gone",
         [](FakeAdapterOs& o) {
             o.table.clear();
             o.table.adapter("eth0");
         },
         {MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_DOWN},
         "0.0.0.0"},
    };
    for (const Step& step : steps) {
        GroupInbox stepInbox(NETWORK_GROUP_NAME);  // hears this step only
        step.edit(os);
        // One full interval, so exactly one timer cycle sees the edit.
        clock->advance(3000ms);
        settle();
        EXPECT_THAT(messagesBeforeMarker(stepInbox), ElementsAreArray(step.messages)) << step.what;
        EXPECT_EQ(text(record->localIpv4), step.published) << step.what;
    }
}

// After a cycle that changed the record, one line names the adapter and the
// reason; a cycle that changed nothing says nothing.
TEST_F(NetworkService, APublicationThatChangedTheRecordIsLoggedInOneLine) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // The observer is called from the service's thread while the test owns the list, hence the
    // lock. Lines of other modules are left out, since the test expects an exact list.
    auto previous = platform::setLogObserver([&](int, std::string_view module, std::string_view line) {
        if (module != "CurrentAdapter") return;
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(std::string(line));
    });
    os.table.adapter("eth0").ipv4("192.168.1.10").dns("10.0.0.1");
    startNetworkService(true);
    settle();
    // This second cycle finds the same table and must stay silent, which is why three cycles give
    // only two lines.
    clock->advance(3000ms);
    settle();
    os.table.clear();
    // Only the DNS server differs. The address is the published one by now, so the reason in the
    // second line differs from the one in the first.
    os.table.adapter("eth0").ipv4("192.168.1.10").dns("10.0.0.2");
    clock->advance(3000ms);
    settle();
    // The observer refers to locals of this test, and the service runs on until TearDown(), so the
    // old observer has to be back before those locals go. The settle() above means the last line
    // is in.
    platform::setLogObserver(std::move(previous));
    EXPECT_THAT(lines, ElementsAre("published \"eth0\" 192.168.1.10, DNS 10.0.0.1 8.8.8.8, link up: the preferred "
                                   "choice (the first non-virtual record)",
                                   "published \"eth0\" 192.168.1.10, DNS 10.0.0.2 8.8.8.8, link up: the published "
                                   "address is still present"));
}

// Change events add cycles between the timer's ticks; they never move the
// ticks themselves. Each case starts the service, lets the first cycle run,
// then emits events from the fake OS and counts scans.
class ChangeEvents : public NetworkService {
protected:
    void start() {
        os.table.adapter("eth0").ipv4("192.168.1.10");
        startNetworkService(true);
        settle();
        // Must be above zero, because cyclesAfter() divides by it.
        perCycle = os.adaptersCalls();
        ASSERT_GT(perCycle, 0);
    }
    // The trigger fires on a thread of its own: wait (real time) for the
    // scans, then for the host thread to be idle.
    int cyclesAfter(int atLeast) {
        const auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (os.adaptersCalls() < atLeast * perCycle && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        settle();
        return os.adaptersCalls() / perCycle;
    }
    int perCycle = 0;
};

TEST_F(ChangeEvents, AChangeQueuesOneCycleAndTheTimerKeepsItsBeat) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    start();
    EXPECT_EQ(os.changes.live(), 1);
    os.changes.emit(platform::ChangeEvent::Changed);
    EXPECT_EQ(cyclesAfter(2), 2) << "first cycle, then one at once for the change, the clock standing still";
    // These come within the quiet time after the first event, so they are gathered into a single
    // cycle that runs when that time is over.
    for (int i = 0; i < 3; ++i) os.changes.emit(platform::ChangeEvent::Changed);
    clock->advance(service::TriggerTiming{}.quiet);
    EXPECT_EQ(cyclesAfter(3), 3) << "then one for the rest of its burst";
    // The quiet time has already passed on the clock, so this brings the total to exactly 3000 ms.
    // A timer restarted by one of the event cycles would not fire yet.
    clock->advance(3000ms - service::TriggerTiming{}.quiet);
    EXPECT_EQ(cyclesAfter(4), 4) << "the tick 3000 ms after start";
    stopNetworkService();
    EXPECT_EQ(os.changes.live(), 0) << "the source goes with the service";
}

TEST_F(ChangeEvents, LostNotificationsQueueACycleAtOnce) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    start();
    os.changes.emit(platform::ChangeEvent::Lost);
    EXPECT_EQ(cyclesAfter(2), 2) << "without the clock moving";
}

TEST_F(ChangeEvents, ATimerOnlyServiceWhenTheSourceCannotStart) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    std::vector<std::string> lines;
    std::mutex linesMutex;
    auto previous = platform::setLogObserver([&](int level, std::string_view module, std::string_view line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(std::to_string(level) + " " + std::string(module) + ": " + std::string(line));
    });
    // Has to be set before start(), which is when the service tries to start its source.
    os.changes.failStart("no netlink here");
    start();
    platform::setLogObserver(std::move(previous));
    EXPECT_THAT(lines, ::testing::Contains(
                           ::testing::HasSubstr("3 ChangeEvents: change events unavailable (no netlink here)")));
    // With no source running the event reaches nobody: the count is still 1 at 2999 ms, and the
    // next cycle comes from the tick at 3000 ms.
    os.changes.emit(platform::ChangeEvent::Lost);
    clock->advance(2999ms);
    EXPECT_EQ(cyclesAfter(1), 1);
    clock->advance(1ms);
    EXPECT_EQ(cyclesAfter(2), 2);
    clock->advance(3000ms);
    EXPECT_EQ(cyclesAfter(3), 3);
}

TEST_F(ChangeEvents, AFailingSourceIsReportedInPlainWordsAndCountedWhileTheTimerGoesOn) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    std::vector<std::string> lines;
    std::mutex linesMutex;
    auto previous = platform::setLogObserver([&](int level, std::string_view module, std::string_view line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (module == "ChangeEvents") lines.push_back(std::to_string(level) + " " + std::string(line));
    });
    start();
    // The count belongs to the process, so the test compares it with its value before the
    // failures.
    const std::uint64_t failuresBefore = service::currentMetrics().changeSourceFailures;
    os.changes.report(false, "reading rtnetlink notifications failed (Permission denied)");
    os.changes.report(false, "");  // a retry that failed too
    clock->advance(3000ms);
    EXPECT_EQ(cyclesAfter(2), 2) << "the timer's cycle";
    os.changes.report(true, "rtnetlink notifications work again");
    platform::setLogObserver(std::move(previous));
    // Three reports give two lines. The first failure is logged at level 3 and the recovery at
    // level 2, while the second failure in a row is counted but not logged.
    EXPECT_THAT(lines, ElementsAre("3 change events stopped: reading rtnetlink notifications failed (Permission "
                                   "denied); the adapters are looked at every 3000 ms until they work again, which "
                                   "is tried with a growing pause",
                                   "2 change events: rtnetlink notifications work again"));
    EXPECT_EQ(service::currentMetrics().changeSourceFailures - failuresBefore, 2u) << "every failed attempt";
}

TEST_F(ChangeEvents, TurnedOffGivesThePlainTimer) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    // Must be in place before start(), and it stays set until the end of the test.
    linkmond_test::ScopedEnv off("LINKMOND_CHANGE_EVENTS", "0");
    start();
    EXPECT_EQ(os.changes.made(), 0) << "no source is even made";
    // Covers each kind of event the other tests use and Resumed as well; none of them may add a
    // cycle.
    for (auto e : {platform::ChangeEvent::Changed, platform::ChangeEvent::Lost, platform::ChangeEvent::Resumed}) {
        os.changes.emit(e);
    }
    clock->advance(2999ms);
    EXPECT_EQ(cyclesAfter(1), 1);
    clock->advance(1ms);
    EXPECT_EQ(cyclesAfter(2), 2);
}

#if !defined(_WIN32)  // FIFOs are a POSIX matter
// A FIFO in place of system.ini (which the cycle reads afresh) must cost the
// service nothing: it publishes and stops as with no file at all.
TEST_F(NetworkService, FifoAsConfigurationFileNeitherStallsTheCycleNorTheStop) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    // The result is not checked: without the directory the FIFO cannot be made, and the ASSERT on
    // fifo.ok() ends the test.
    mkdir(dirs.configDir().c_str(), 0700);
    const std::string ini = dirs.configDir() + "/system.ini";
    linkmond_test::ScopedFifo fifo(ini);
    ASSERT_TRUE(fifo.ok());
    os.table.adapter("eth0").ipv4("192.168.1.10");
    // Starts without waiting and does not call settle(), because both could hang on a cycle stuck
    // in opening the FIFO. The record is polled against a real-time limit instead.
    startNetworkService(false);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (text(loadSharedField(record->localIpv4)) != "192.168.1.10" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Read once more because the loop also ends at the deadline, and the later steps need to know
    // which of the two ended it.
    const bool published = text(loadSharedField(record->localIpv4)) == "192.168.1.10";
    EXPECT_TRUE(published) << "the cycle waits in the open of the FIFO";
    // This has to come before the stop, which needs the service thread to get out of its cycle.
    if (!published) {
        // Ends the failing test instead of hanging it.
        fifo.removeReleasingReaders();
    }
    stopNetworkService();
    EXPECT_EQ(networkServiceInstance(), nullptr);
}

#endif

}  // namespace
