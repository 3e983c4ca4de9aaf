// Root's runtime scope is the system instance: every local user reads its
// record and metrics, nobody but root changes them, and a user with no
// settings finds it. Users here are processes of uid 4242 made with setpriv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime.h"
#include "host/thread.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::DaemonProcess;
using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;
using linkmond_test::IsolatedDirs;
using linkmond_test::NetNamespace;
using linkmond_test::runCommand;

const std::string kTools = LINKMOND_TOOLS_DIR;

std::vector<std::string> asOtherUser(std::vector<std::string> argv) {
    std::vector<std::string> full = {"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

class SystemInstance : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the system instance is root's scope";
        if (runCommand({"setpriv", "--version"}) != 0) GTEST_SKIP() << "no setpriv here";
        std::string why;
        ns_ = NetNamespace::create(&why);
        if (!ns_) GTEST_SKIP() << "cannot make a network namespace here (" << why << ")";
        // The test's own folder must let the other user reach the scope in it.
        root_ = dirs_.runtimeDir().substr(0, dirs_.runtimeDir().rfind('/'));
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    }

    // The C++ host as the other user, from copies in the test's own folder
    // with the library beside it: the build tree may lie in a folder closed
    // to others (a checkout in /root).
    std::vector<std::string> hostAsOtherUser() const {
        namespace fs = std::filesystem;
        const auto replace = fs::copy_options::overwrite_existing;
        fs::copy_file(linkmond_test::helperPath("cxx11_host"), root_ + "/cxx11_host", replace);
        fs::copy_file(LINKMOND_LIBRARY_PATH, root_ + "/liblinkmond.so.1", replace);
        return asOtherUser({"env", "LD_LIBRARY_PATH=" + root_, root_ + "/cxx11_host"});
    }

    std::string localIpv4(const std::vector<std::string>& argv, bool* running = nullptr) {
        std::string out;
        if (runCommand(argv, &out) != 0) return "failed: " + out;
        const auto json = nlohmann::json::parse(out, nullptr, false);
        if (json.is_discarded()) return "not json: " + out;
        if (running != nullptr) *running = json.value("serviceRunning", false);
        return json.value("localIpv4", "");
    }

    IsolatedDirs dirs_;
    std::string root_;
    std::unique_ptr<NetNamespace> ns_;
};

TEST_F(SystemInstance, EveryUserReadsTheRecordAndNoneButRootChangesIt) {
    std::string out;
    ASSERT_TRUE(ns_->ip({"link", "add", "lmsa", "type", "veth", "peer", "name", "lmsb"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.8.2/24", "dev", "lmsa"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmsb", "up"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmsa", "up"}, &out)) << out;
    DaemonProcess daemon({kTools + "/linkmond", "--runtime-dir", dirs_.runtimeDir(), "--config-dir", dirs_.configDir()},
                         dirs_.runtimeDir() + "-linkmond.log", &ns_->netns());
    const std::vector<std::string> status = {kTools + "/linkmondctl", "status", "--json"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (localIpv4(status) != "10.77.8.2" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(localIpv4(status), "10.77.8.2") << daemon.log();

    // Another user reads what root's service published, and that it runs.
    bool running = false;
    EXPECT_EQ(localIpv4(asOtherUser(status), &running), "10.77.8.2");
    EXPECT_TRUE(running) << "the task registry is readable too";
    EXPECT_EQ(runCommand(asOtherUser({kTools + "/linkmondctl", "metrics"}), &out), 0) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("linkmond_service_running 1\n"));

    // ... and cannot change it by any road.
    ASSERT_EQ(runCommand(asOtherUser({linkmond_test::helperPath("record_poke")}), &out), 0) << out;
    EXPECT_EQ(out, "mapped read-only 10.77.8.2\nopen-rw refused\nmprotect refused\nstore faulted\n");

    // A service started by that user in root's scope publishes nothing (it
    // may only read the record) and does not crash on it.
    EXPECT_EQ(runCommand(hostAsOtherUser(), &out, &ns_->netns()), 0) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("adapter lmsa 10.77.8.2\n"));
    EXPECT_EQ(localIpv4(status, &running), "10.77.8.2");
    EXPECT_TRUE(running) << "root's service is still the one in the record";

    // Root, for its part, never trusts a file of another user's in its scope.
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
}

// With no LINKMOND_RUNTIME_DIR a user of any uid finds /run/linkmond when
// root's service made it. /run is a tmpfs of this test's own mount namespace,
// so the machine's /run is never touched.
TEST_F(SystemInstance, AUserWithNoSettingsFindsTheSystemInstance) {
    const std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 lmrun /run\n"
        "unset LINKMOND_RUNTIME_DIR\n"
        "'" +
        kTools + "/linkmond' --config-dir '" + dirs_.configDir() +
        "' >/dev/null 2>&1 &\n"
        "daemon=$!\n"
        // The record exists a moment before the service's task is
        // registered in it: ask again until it runs (bounded).
        "asOther() { XDG_RUNTIME_DIR=/nonexistent setpriv --reuid 4242 --regid 4242 --clear-groups '" +
        kTools +
        "/linkmondctl' status --json; }\n"
        "for i in $(seq 150); do asOther 2>/dev/null | grep -Eq '\"serviceRunning\": ?true' && break; sleep 0.1; done\n"
        "asOther\n"
        "kill -TERM $daemon\n"
        "wait $daemon\n";
    std::string out;
    const int rc =
        runCommand({"unshare", "--mount", "--propagation", "private", "bash", "-c", script}, &out, &ns_->netns());
    ASSERT_EQ(rc, 0) << out;
    const auto json = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << out;
    EXPECT_EQ(json.value("record", ""), "/run/linkmond/networkData");
    EXPECT_TRUE(json.value("serviceRunning", false)) << out;
}

// Runs script as root in a mount namespace of its own whose /run is a fresh
// tmpfs (the machine's /run is never touched), with no LINKMOND_RUNTIME_DIR;
// asUser runs a command as uid 4242 with the rest of its arguments.
int inPrivateRun(NetNamespace& ns, const std::string& script, std::string* out) {
    const std::string prologue =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 lmrun /run\n"
        "unset LINKMOND_RUNTIME_DIR\n"
        "asUser() { setpriv --reuid 4242 --regid 4242 --clear-groups \"$@\"; }\n";
    return runCommand({"unshare", "--mount", "--propagation", "private", "bash", "-c", prologue + script}, out,
                      &ns.netns());
}

// A user's service keeps the runtime directory it started with: root's
// /run/linkmond appearing while it runs does not take it elsewhere.
TEST_F(SystemInstance, AUsersRunningServiceKeepsItsOwnDirectoryWhenTheSystemInstanceAppears) {
    const std::string user = root_ + "/user";
    const std::string script =
        "mkdir -m 0700 '" + user + "' && chown 4242:4242 '" + user +
        "'\n"
        "export XDG_RUNTIME_DIR='" +
        user +
        "'\n"
        "setpriv --reuid 4242 --regid 4242 --clear-groups '" +
        kTools + "/linkmond' --config-dir '" + dirs_.configDir() + "' >'" + root_ +
        "/user.log' 2>&1 &\n"
        "daemon=$!\n"
        "cycles() { asUser '" +
        kTools + "/linkmondctl' --runtime-dir '" + user +
        "/linkmond' metrics 2>/dev/null | sed -n 's/^linkmond_cycles_total //p'; }\n"
        "for i in $(seq 150); do [ \"$(cycles)\" ] && break; sleep 0.1; done\n"
        "mkdir -m 0755 /run/linkmond\n"
        "first=$(cycles)\n"
        // Two cycles of the service after the appearance, each of which asks
        // whether its record is still the named one.
        "for i in $(seq 200); do kill -0 $daemon 2>/dev/null || break; [ \"$(cycles)\" -ge $((first + 2)) ] && break; "
        "sleep 0.1; done\n"
        "if kill -0 $daemon 2>/dev/null; then echo running; else echo ended; fi\n"
        "kill -TERM $daemon; rc=0; wait $daemon || rc=$?; echo \"exit $rc\"\n"
        "ls -A /run/linkmond | tr '\\n' ' '; echo\n";
    std::string out;
    ASSERT_EQ(inPrivateRun(*ns_, script, &out), 0) << out;
    std::string log;
    runCommand({"cat", root_ + "/user.log"}, &log);
    EXPECT_EQ(out, "running\nexit 0\n\n") << "the daemon's log:\n" << log;
}

// A service or a tool of another user in root's instance, before root's
// service has made its record there, says why it cannot go on.
TEST_F(SystemInstance, AUserInAnEmptySystemInstanceIsToldWhy) {
    const std::string script =
        "mkdir -m 0755 /run/linkmond\n"
        "export XDG_RUNTIME_DIR=/nonexistent\n"
        "asUser '" +
        kTools + "/linkmond' --config-dir '" + dirs_.configDir() +
        "' 2>&1 || echo \"exit $?\"\n"
        "asUser '" +
        kTools + "/linkmondctl' status 2>&1 || echo \"exit $?\"\n";
    std::string out;
    ASSERT_EQ(inPrivateRun(*ns_, script, &out), 0) << out;
    EXPECT_EQ(out,
              "linkmond: the runtime directory /run/linkmond is root's system instance, where a service not run by "
              "root may only read; run linkmond as root there, or give it a directory of its own (--runtime-dir or "
              "LINKMOND_RUNTIME_DIR)\nexit 1\n"
              "linkmondctl: cannot open the shared record /run/linkmond/networkData: /run/linkmond/networkData does "
              "not exist, and only root creates it in root's system instance (no service of root has run there "
              "yet)\nexit 1\n");
}

// Root's system instance shares its groups with the members of one system
// group: they join and post there, checked on every connection and message,
// and everyone else is kept out. The shared directories are made here by
// hand with a group of the test's own (4243), as root's service makes them
// with "linkmond" in /run/linkmond.
TEST_F(SystemInstance, MembersOfItsGroupJoinAndPostOthersCannot) {
    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    const std::string groups = dirs_.runtimeDir() + "/groups";
    for (const std::string& d : {groups, groups + "/shared"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(chown(d.c_str(), 0, 4243), 0);
        ASSERT_EQ(chmod(d.c_str(), 03770), 0);
    }
    const auto member = [](std::vector<std::string> argv) {
        std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid", "4242", "--regid", "4242", "--groups", "4243"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    };
    GroupInbox inbox("shared");  // root's own member
    std::string out;

    EXPECT_EQ(runCommand(member({kTools + "/linkmondctl", "post", "shared", "0x42", "1", "-2"}), &out), 0) << out;
    EXPECT_EQ(inbox.waitFor(1), (std::vector<GroupMessage>{{0x42, 1, -2}})) << "a member's post reaches root";
    // The outsider hears why: not "no group", but the permission it lacks.
    for (const std::vector<std::string>& tool :
         {std::vector<std::string>{kTools + "/linkmondctl", "post", "shared", "0x43"},
          std::vector<std::string>{kTools + "/linkmondctl", "watch", "--count", "1"}}) {
        EXPECT_EQ(runCommand(asOtherUser(tool), &out), 1) << out;
        EXPECT_THAT(out, ::testing::HasSubstr("permission denied: you are not in group 4243")) << out;
    }
    EXPECT_NE(runCommand(asOtherUser({linkmond_test::helperPath("group_helper"), "member", "shared"}), &out), 0)
        << "an outsider cannot join: " << out;

    // A member joins; root's posts reach it as they reach root's own member.
    linkmond_test::SpawnedProcess joined(member({linkmond_test::helperPath("group_helper"), "member", "shared"}));
    std::string line;
    ASSERT_TRUE(joined.readLine(&line)) << "the member did not start";
    ASSERT_EQ(line, "ready");
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("shared"), 1);
    EXPECT_EQ(snap.PostGroupMessage(0x44, 3, 4), 2);
    ASSERT_TRUE(joined.readLine(&line));
    EXPECT_EQ(line, "shared 44 3 4");
    EXPECT_EQ(inbox.waitFor(2), (std::vector<GroupMessage>{{0x42, 1, -2}, {0x44, 3, 4}}))
        << "nothing from the outsider got through";
}

// A member posting MSG_ADAPTERS_CHANGED as fast as it can: root's daemon
// logs a few of each second and sums up the rest, lists the adapters only
// when they changed, and goes on publishing. The shared group is made by
// hand as in the case above.
TEST_F(SystemInstance, AMembersFloodOfPostsIsLoggedAtABoundedRate) {
    std::string out;
    ASSERT_TRUE(ns_->ip({"link", "add", "lmfa", "type", "veth", "peer", "name", "lmfb"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.9.2/24", "dev", "lmfa"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmfb", "up"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmfa", "up"}, &out)) << out;
    ASSERT_EQ(mkdir(dirs_.runtimeDir().c_str(), 0755), 0);
    const std::string groups = dirs_.runtimeDir() + "/groups";
    for (const std::string& d : {groups, groups + "/networkGroup"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(chown(d.c_str(), 0, 4243), 0);
        ASSERT_EQ(chmod(d.c_str(), 03770), 0);
    }
    DaemonProcess daemon({kTools + "/linkmond", "--runtime-dir", dirs_.runtimeDir(), "--config-dir", dirs_.configDir()},
                         dirs_.runtimeDir() + "-linkmond.log", &ns_->netns());
    const std::vector<std::string> status = {kTools + "/linkmondctl", "status", "--json"};
    const auto waitForAddress = [&](const std::string& address) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (localIpv4(status) != address && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return localIpv4(status) == address;
    };
    ASSERT_TRUE(waitForAddress("10.77.9.2")) << daemon.log();

    constexpr int kPosts = 20000;
    const auto floodStart = std::chrono::steady_clock::now();
    ASSERT_EQ(runCommand({"/usr/bin/setpriv", "--reuid", "4242", "--regid", "4242", "--groups", "4243",
                          linkmond_test::helperPath("group_helper"), "flood", "networkGroup", "0xB0007",
                          std::to_string(kPosts)},
                         &out),
              0)
        << out;
    ASSERT_THAT(out, ::testing::HasSubstr("reached ")) << out;
    const std::string summary = " more MSG_ADAPTERS_CHANGED from uid 4242 in 1 s";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (daemon.log().find(summary) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The windows still open sum up within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string log = daemon.log();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count() + 1;
    std::size_t lines = 0, logged = 0, summaries = 0, adapterLists = 0;
    unsigned long long summedUp = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line); ++lines) {
        if (line.find("MSG_ADAPTERS_CHANGED (0xB0007) 0 0 from uid 4242") != std::string::npos) ++logged;
        if (line.find("adapters: ") != std::string::npos) ++adapterLists;
        if (const auto at = line.find(summary); at != std::string::npos) {
            ++summaries;
            summedUp += std::stoull(line.substr(line.rfind(' ', at - 1) + 1));
        }
    }
    // Five a second, and one line for the rest of each second.
    EXPECT_GE(logged, 1u) << log;
    EXPECT_LE(logged, 5u * seconds) << lines << " lines in " << seconds << " s";
    EXPECT_GE(summaries, 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_LE(logged + summedUp, static_cast<unsigned long long>(kPosts)) << "more summed up than was posted";
    EXPECT_EQ(adapterLists, 1u) << "the adapter list is logged again although it did not change";
    EXPECT_LE(lines, 30u + 6u * seconds) << "the daemon's log grew with the posts";

    // It goes on publishing.
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.19.3/24", "dev", "lmfa"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"addr", "del", "10.77.9.2/24", "dev", "lmfa"}, &out)) << out;
    EXPECT_TRUE(waitForAddress("10.77.19.3")) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
}

}  // namespace
