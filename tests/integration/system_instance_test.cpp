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
        "'" + kTools + "/linkmond' --config-dir '" + dirs_.configDir() + "' >/dev/null 2>&1 &\n"
        "daemon=$!\n"
        // The record exists a moment before the service's task is
        // registered in it: ask again until it runs (bounded).
        "asOther() { XDG_RUNTIME_DIR=/nonexistent setpriv --reuid 4242 --regid 4242 --clear-groups '" + kTools +
        "/linkmondctl' status --json; }\n"
        "for i in $(seq 150); do asOther 2>/dev/null | grep -Eq '\"serviceRunning\": ?true' && break; sleep 0.1; done\n"
        "asOther\n"
        "kill -TERM $daemon\n"
        "wait $daemon\n";
    std::string out;
    const int rc = runCommand({"unshare", "--mount", "--propagation", "private", "bash", "-c", script}, &out, &ns_->netns());
    ASSERT_EQ(rc, 0) << out;
    const auto json = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << out;
    EXPECT_EQ(json.value("record", ""), "/run/linkmond/networkData");
    EXPECT_TRUE(json.value("serviceRunning", false)) << out;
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

}  // namespace
