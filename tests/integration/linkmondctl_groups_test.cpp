// linkmondctl watch, post and time as a script would run them, against
// members and posters in the test process.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base.h"
#include "host/runtime.h"
#include "host/thread.h"
#include "service/messages.h"
#include "service/notify.h"
#include "state/shared_net_info.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;
using linkmond_test::SpawnedProcess;

const std::string kCtl = std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl";

bool hasMember(const std::string& group) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(platform::runtimeDirectory() + "/groups/" + group, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); ++it) {
        if (it->path().filename().string().rfind("m-", 0) == 0) return true;
    }
    return false;
}

// Waits until a watch has joined both groups.
bool waitForWatch() {
    for (int i = 0; i < 1000; ++i) {
        if (hasMember(NETWORK_GROUP_NAME) && hasMember(TIME_GROUP_NAME)) return true;
        usleep(10000);
    }
    return false;
}

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    SpawnedProcess p(argv);
    if (!p.started()) return -1;
    std::string line;
    std::string all;
    while (p.readLine(&line)) all += line + "\n";
    if (out != nullptr) *out = all;
    return p.wait();
}

class LinkmondctlGroups : public ::testing::Test {
protected:
    linkmond_test::IsolatedDirs dirs_;
};

TEST_F(LinkmondctlGroups, WatchPrintsOneJsonObjectPerMessage) {
    SpawnedProcess watch({kCtl, "watch", "--json", "--count", "3"});
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(waitForWatch());
    ASSERT_EQ(postNetworkGroupMessage(MSG_STATUS_CHANGED, 1, -2), 1);
    ASSERT_EQ(postNetworkGroupMessage(0x77, 4294967295u, 2147483647), 1);
    ASSERT_EQ(postTimeGroupMessage(MSG_TIME_CHANGED, 0, 0), 1);

    std::vector<nlohmann::json> network;
    std::vector<nlohmann::json> time;
    std::string line;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(watch.readLine(&line));
        const auto j = nlohmann::json::parse(line);  // throws, and fails the test, on a non-JSON line
        (j.at("group") == NETWORK_GROUP_NAME ? network : time).push_back(j);
        EXPECT_TRUE(j.at("time").is_string());
    }
    EXPECT_EQ(watch.wait(), 0) << "watch --count 3 did not end after three messages";
    ASSERT_EQ(network.size(), 2u);
    ASSERT_EQ(time.size(), 1u);
    EXPECT_EQ(network[0].at("name"), "MSG_STATUS_CHANGED");
    EXPECT_EQ(network[0].at("message"), "0xb0002");
    EXPECT_EQ(network[0].at("wParam"), 1);
    EXPECT_EQ(network[0].at("lParam"), -2);
    EXPECT_TRUE(network[1].at("name").is_null());
    EXPECT_EQ(network[1].at("message"), "0x77");
    EXPECT_EQ(network[1].at("wParam"), 4294967295u);
    EXPECT_EQ(network[1].at("lParam"), 2147483647);
    EXPECT_EQ(time[0].at("name"), "MSG_TIME_CHANGED");
    EXPECT_FALSE(network[0].contains("changed"));
}

TEST_F(LinkmondctlGroups, WatchStatusShowsTheFieldsThatChanged) {
    SpawnedProcess watch({kCtl, "watch", "--status", "--count", "2"});
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(waitForWatch());  // it has the record by now
    linkmond_test::RecordFile record(platform::runtimeDirectory() + "/networkData");
    ASSERT_TRUE(record.ok());
    ASSERT_EQ(record.size(), 216u);

    in_addr a{};
    inet_pton(AF_INET, "10.1.2.3", &a);
    std::memcpy(record.data() + 0x24, &a, 4);  // localIpv4
    ASSERT_EQ(postNetworkGroupMessage(MSG_STATUS_CHANGED, 0, 0), 1);

    std::string line;
    ASSERT_TRUE(watch.readLine(&line));
    EXPECT_NE(line.find(" networkGroup MSG_STATUS_CHANGED 0xb0002 0 0"), std::string::npos) << line;
    ASSERT_TRUE(watch.readLine(&line));
    EXPECT_EQ(line, "    localIpv4: 0.0.0.0 -> 10.1.2.3");

    ASSERT_EQ(postNetworkGroupMessage(MSG_NETWORK_DOWN, 0, 0), 1);  // nothing changed
    ASSERT_TRUE(watch.readLine(&line));
    EXPECT_NE(line.find(" networkGroup MSG_NETWORK_DOWN 0xb0004 0 0"), std::string::npos) << line;
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_FALSE(watch.readLine(&line)) << "unexpected output: " << line;
}

// A watch whose output nobody reads keeps a bounded number of messages,
// however many arrive: the rest are dropped (and said so on stderr).
TEST_F(LinkmondctlGroups, AWatchWhoseOutputIsNotReadHoldsABoundedQueue) {
    SpawnedProcess watch({kCtl, "watch"});
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(waitForWatch());
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup(NETWORK_GROUP_NAME), 1);
    long reached = 0;
    for (std::uint32_t i = 0; i < 200000; ++i) reached += std::max(0, snap.PostGroupMessage(0x77, i, 0));
    ASSERT_GT(reached, 30000) << "the flood did not reach the watch";
    // What it prints once read: the pipe's contents (64 KiB, some 1,300
    // lines) and its queue (4,096), far fewer than it received.
    std::size_t lines = 0;
    std::string line;
    while (watch.readLine(&line, 3000)) ++lines;
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 10000u);
}

// The service writes a field, posts the message that announces it and goes
// on: a watch that reads the record late (here: stopped while the service
// runs a whole first cycle) must still show each change with the message that
// announced it, not with an earlier one.
TEST_F(LinkmondctlGroups, WatchStatusShowsEachChangeWithTheMessageThatAnnouncedIt) {
    SpawnedProcess watch({kCtl, "watch", "--status", "--count", "3"});
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(waitForWatch());
    linkmond_test::RecordFile record(platform::runtimeDirectory() + "/networkData");
    ASSERT_TRUE(record.ok());
    ASSERT_EQ(record.size(), 216u);

    watch.signal(SIGSTOP);
    // A first cycle as the service runs it: the adapter list, then the
    // address, then the link.
    ASSERT_EQ(postNetworkGroupMessage(MSG_ADAPTERS_CHANGED, 0, 0), 1);
    in_addr a{};
    inet_pton(AF_INET, "10.1.2.3", &a);
    std::memcpy(record.data() + 0x24, &a, 4);  // localIpv4
    ASSERT_EQ(postNetworkGroupMessage(MSG_STATUS_CHANGED, 0, 0), 1);
    record.data()[0x10] = 0;  // cableConnected
    ASSERT_EQ(postNetworkGroupMessage(MSG_NETWORK_DOWN, 0, 0), 1);
    watch.signal(SIGCONT);

    std::vector<std::string> lines;
    std::string line;
    while (watch.readLine(&line)) lines.push_back(line);
    EXPECT_EQ(watch.wait(), 0);
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" MSG_ADAPTERS_CHANGED "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" MSG_STATUS_CHANGED "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "    localIpv4: 0.0.0.0 -> 10.1.2.3");
    EXPECT_NE(lines[3].find(" MSG_NETWORK_DOWN "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "    cableConnected: yes -> no");
}

TEST_F(LinkmondctlGroups, InterruptedWatchLeavesBothGroups) {
    // SIGHUP: the terminal it ran in was closed.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SpawnedProcess watch({kCtl, "watch"});
        ASSERT_TRUE(watch.started());
        ASSERT_TRUE(waitForWatch());
        watch.signal(sig);
        EXPECT_EQ(watch.wait(), 0) << "signal " << sig;
        // It was the only member of each: both groups ended with it.
        EXPECT_EQ(postNetworkGroupMessage(1, 0, 0), -1) << "signal " << sig;
        EXPECT_EQ(postTimeGroupMessage(1, 0, 0), -1) << "signal " << sig;
        EXPECT_FALSE(std::filesystem::exists(platform::runtimeDirectory() + "/groups/networkGroup"));
    }
}

TEST_F(LinkmondctlGroups, PostDeliversExactlyWhatItIsGivenAndRefusesBadInput) {
    GroupInbox network(NETWORK_GROUP_NAME);
    GroupInbox other("scripted");
    std::string out;
    EXPECT_EQ(run({kCtl, "post", "networkGroup", "0xB0004", "5", "-6"}, &out), 0);
    EXPECT_EQ(out, "reached 1 member\n");
    EXPECT_EQ(run({kCtl, "post", "scripted", "4294967295", "0xFFFFFFFF", "-2147483648"}), 0);
    EXPECT_EQ(other.waitFor(1), (std::vector<GroupMessage>{{0xFFFFFFFFu, 0xFFFFFFFFu, -2147483647 - 1}}));

    struct Bad {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Bad> bad = {
        {{"networkGroup", "12x"}, 2},
        {{"networkGroup", "0x1FFFFFFFF"}, 2},
        {{"networkGroup", "-1"}, 2},
        {{"networkGroup", "1", "2"}, 2},        // one parameter only
        {{"networkGroup", "1", "-1", "0"}, 2},  // first is unsigned
        {{"networkGroup", "1", "0", "2147483648"}, 2},
        {{"../networkGroup", "1"}, 2},
        {{"net/work", "1"}, 2},
        {{"nobodyJoinedThis", "1"}, 1},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> argv{kCtl, "post"};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        std::string printed;
        EXPECT_EQ(run(argv, &printed), b.exitCode) << argv[2] << " " << argv[3];
        EXPECT_EQ(printed, "");
    }
    ASSERT_EQ(postNetworkGroupMessage(0xE0F, 0, 0), 1);  // sentinel
    EXPECT_EQ(network.waitFor(2), (std::vector<GroupMessage>{{0xB0004, 5, -6}, {0xE0F, 0, 0}}));
}

// Whether setting the clock is impossible for commands run through prefix:
// CAP_SYS_TIME (bit 25) is not in their effective set.
bool clockIsSafeUnder(const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/bin/grep", "^CapEff:", "/proc/self/status"});
    std::string out;
    if (run(argv, &out) != 0) return false;
    unsigned long long caps = 0;
    if (std::sscanf(out.c_str(), "CapEff: %llx", &caps) != 1) return false;
    return (caps & (1ULL << 25)) == 0;
}

TEST_F(LinkmondctlGroups, TimeSetAnnouncesTheChangeAndSaysWhenTheClockRefused) {
    // Never the real clock: the tool runs without the capability to set it.
    std::vector<std::string> prefix;
    if (geteuid() == 0) prefix = {"/usr/bin/setpriv", "--bounding-set", "-sys_time"};
    if (!clockIsSafeUnder(prefix)) GTEST_SKIP() << "cannot run linkmondctl without CAP_SYS_TIME here";
    auto ctl = [&prefix](std::vector<std::string> args) {
        std::vector<std::string> argv = prefix;
        argv.push_back(kCtl);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };

    GroupInbox time(TIME_GROUP_NAME);
    std::string out;
    // No record yet: no offsets to show or to set by, and none is made.
    EXPECT_EQ(run({kCtl, "time"}, &out), 1) << out;
    // (runCommand: stdout and stderr.)
    EXPECT_EQ(linkmond_test::runCommand(ctl({"time", "set", "--force", "2031-02-03 04:05:06"}), &out), 1) << out;
    EXPECT_NE(out.find("no record"), std::string::npos) << out;
    ASSERT_EQ(postTimeGroupMessage(0xE0E, 0, 0), 1);
    EXPECT_EQ(time.waitFor(1), (std::vector<GroupMessage>{{0xE0E, 0, 0}})) << "announced without a record";

    ASSERT_NE(getSharedNetInfo(), nullptr);  // a new record: zone offset eight hours
    // --force: whatever the clock's synchronisation here, the refusal below
    // is the system's.
    EXPECT_EQ(linkmond_test::runCommand(ctl({"time", "set", "--force", "2031-02-03 04:05:06"}), &out), 1)
        << "the tool must not report a refused clock setting as success";
    EXPECT_NE(out.find("system time to set: 2031-02-02 20:05:06.000 UTC"), std::string::npos) << out;
    EXPECT_NE(out.find("zone offset +28800 s, extra offset +0 s"), std::string::npos) << out;
    EXPECT_NE(out.find("the system refused to set the clock"), std::string::npos) << out;
    ASSERT_EQ(postTimeGroupMessage(0xE0F, 0, 0), 1);  // sentinel
    EXPECT_EQ(time.waitFor(4),
              (std::vector<GroupMessage>{
                  {0xE0E, 0, 0}, {MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}, {0xE0F, 0, 0}}));

    EXPECT_EQ(run(ctl({"time", "set", "2031-02-30 04:05:06"})), 2) << "an impossible date is bad input";
    ASSERT_EQ(postTimeGroupMessage(0xE10, 0, 0), 1);
    EXPECT_EQ(time.waitFor(5).back(), (GroupMessage{0xE10, 0, 0})) << "bad input still announced a change";

    // linkmondctl time: the local time, system time plus the record's
    // offsets (a new record: eight hours).
    EXPECT_EQ(run({kCtl, "time"}, &out), 0);
    chTime shown;
    ASSERT_TRUE(chTime::parse(out.substr(0, out.size() - 1), &shown)) << out;
    const std::int64_t apart = (shown - chTime::getSystemTime()).seconds();
    EXPECT_GE(apart, 28800 - 60);
    EXPECT_LE(apart, 28800 + 1);
}

}  // namespace
