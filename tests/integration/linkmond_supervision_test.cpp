// linkmond under a supervisor: it exits with status 1 and the reason when it
// cannot be the record's one writer, when what the service needs cannot be
// used, and when its record stops being the named one while it runs. Each
// daemon runs in a network namespace of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/named_object.h"
#include "keeper/fields.h"
#include "state/shared_net_info.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::DaemonProcess;
using linkmond_test::IsolatedDirs;
using linkmond_test::NetNamespace;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The daemon's own decisions take well under a second; this only bounds a
// daemon that would otherwise run on.
constexpr auto kExitBound = 15s;

class LinkmondSupervision : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ns_ = NetNamespace::create(&why);
        if (!ns_) GTEST_SKIP() << "cannot make a network namespace here (" << why << ")";
    }

    // prefix comes before the program (a wrapper), options after its own.
    std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& prefix = {},
                                         const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = prefix;
        for (const std::string& a : {std::string(LINKMOND_TOOLS_DIR) + "/linkmond", std::string("--library"),
                                     std::string(LINKMOND_LIBRARY_PATH), std::string("--runtime-dir"),
                                     dirs_.runtimeDir(), std::string("--config-dir"), dirs_.configDir()})
            argv.push_back(a);
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<DaemonProcess>(
            argv, dirs_.runtimeDir() + "-linkmond-" + std::to_string(++started_) + ".log", &ns_->netns());
    }

    // The process that writes the record, once one does.
    std::uint64_t waitForWriter(std::uint64_t notThis = 0) {
        const auto deadline = std::chrono::steady_clock::now() + kExitBound;
        while (std::chrono::steady_clock::now() < deadline) {
            const NamedObjectWriterInfo w = GetNamedObjectWriter(SHARED_NET_INFO_NAME);
            if (w.held && w.processId != 0 && w.processId != notThis) return w.processId;
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // Waits until the daemon's log holds text.
    static bool waitForLog(DaemonProcess& daemon, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kExitBound;
        while (daemon.log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    IsolatedDirs dirs_;
    std::unique_ptr<NetNamespace> ns_;
    int started_ = 0;
};

TEST_F(LinkmondSupervision, SecondDaemonRefusesNamingTheFirstUntilItIsKilled) {
    mkdir(dirs_.configDir().c_str(), 0700);
    auto first = start();
    const std::uint64_t firstPid = waitForWriter();
    ASSERT_NE(firstPid, 0u) << first->log();

    auto second = start();
    EXPECT_EQ(second->stop(0, kExitBound), 1) << "the second daemon runs beside the first";
    EXPECT_THAT(second->log(), HasSubstr("another service writes"));
    EXPECT_THAT(second->log(), HasSubstr("process " + std::to_string(firstPid)));
    EXPECT_TRUE(first->running());
    EXPECT_EQ(GetNamedObjectWriter(SHARED_NET_INFO_NAME).processId, firstPid);

    first->stop(SIGKILL);
    auto third = start();
    const std::uint64_t thirdPid = waitForWriter(firstPid);
    EXPECT_NE(thirdPid, 0u) << third->log();
    EXPECT_TRUE(third->running()) << third->log();
    EXPECT_EQ(third->stop(SIGTERM), 0) << third->log();
}

// How many mappings of the record a process holds.
int recordMappings(std::uint64_t pid, std::string* all) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        *all += line + "\n";
        if (line.find("/networkData") != std::string::npos) ++n;
    }
    return n;
}

// The process that holds the keeper's claim, once one does.
std::uint64_t waitForKeeper(std::uint64_t notThis = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const NamedObjectWriterInfo w = GetNamedObjectWriter(keeper::KEEPER_CLAIM_NAME);
        if (w.held && w.processId != 0 && w.processId != notThis) return w.processId;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// The parent of a process; 0 when it is gone.
std::uint64_t parentOf(std::uint64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    std::uint64_t ppid = 0;
    rest >> state >> ppid;
    return state == 'Z' ? 0 : ppid;
}

// The daemon is a host like any other: the record is mapped by the library
// it loaded, once, and by nothing of the daemon's own; the field keeper,
// its child, is a process of its own that maps the record for itself.
TEST_F(LinkmondSupervision, TheRecordIsMappedOnceInTheDaemon) {
    mkdir(dirs_.configDir().c_str(), 0700);
    linkmond_test::ScopedEnv keeperOn("LINKMOND_KEEPER", "1");
    auto daemon = start();
    ASSERT_TRUE(waitForLog(*daemon, "keeper started")) << daemon->log();
    const std::uint64_t pid = waitForWriter();
    ASSERT_NE(pid, 0u) << daemon->log();
    const std::uint64_t keeperPid = waitForKeeper();
    ASSERT_NE(keeperPid, 0u) << daemon->log();
    EXPECT_NE(keeperPid, pid);
    EXPECT_EQ(parentOf(keeperPid), pid) << "the keeper is not the daemon's child";
    std::string all;
    EXPECT_EQ(recordMappings(pid, &all), 1) << all;
    all.clear();
    EXPECT_EQ(recordMappings(keeperPid, &all), 1) << all;
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

// A keeper that dies is started again, and the new one keeps the fields: a
// default route set after the death shows in the record.
TEST_F(LinkmondSupervision, AKeeperThatDiedIsStartedAgainAndKeepsTheFields) {
    std::string out;
    ASSERT_TRUE(ns_->ip({"link", "add", "lmka", "type", "veth", "peer", "name", "lmkb"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.12.2/24", "dev", "lmka"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmkb", "up"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmka", "up"}, &out)) << out;
    mkdir(dirs_.configDir().c_str(), 0700);
    linkmond_test::ScopedEnv keeperOn("LINKMOND_KEEPER", "1");
    const std::string prom = dirs_.runtimeDir() + "-linkmond.prom";
    linkmond_test::ScopedEnv metricsFile("LINKMOND_METRICS_FILE", prom.c_str());
    auto daemon = start();
    const std::string ctl = std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl";
    const auto recordShows = [&](const std::string& key, const std::string& value) {
        const auto deadline = std::chrono::steady_clock::now() + kExitBound;
        std::string json;
        while (std::chrono::steady_clock::now() < deadline) {
            json.clear();
            linkmond_test::runCommand({ctl, "--runtime-dir", dirs_.runtimeDir(), "status", "--json=pretty"}, &json);
            if (json.find("\"" + key + "\": \"" + value + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << key << " never became " << value << " in:\n" << json;
        return false;
    };
    ASSERT_TRUE(recordShows("netmaskIpv4", "255.255.255.0")) << daemon->log();
    const std::uint64_t first = waitForKeeper();
    ASSERT_NE(first, 0u) << daemon->log();

    ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
    const std::uint64_t second = waitForKeeper(first);
    ASSERT_NE(second, 0u) << "no keeper after the first died: " << daemon->log();
    EXPECT_EQ(parentOf(second), static_cast<std::uint64_t>(daemon->pid()));
    EXPECT_THAT(daemon->log(), HasSubstr("keeper (process " + std::to_string(first) + ") ended: killed by signal 9"));
    EXPECT_TRUE(waitForLog(*daemon, "keeper started again (process " + std::to_string(second) + ")")) << daemon->log();

    // One that dies again soon after waits twice as long.
    ASSERT_EQ(kill(static_cast<pid_t>(second), SIGKILL), 0);
    const std::uint64_t third = waitForKeeper(second);
    ASSERT_NE(third, 0u) << daemon->log();
    EXPECT_THAT(daemon->log(), HasSubstr("keeper (process " + std::to_string(second) +
                                         ") ended: killed by signal 9 (Killed); starting it again in 2 s"));

    ASSERT_TRUE(ns_->ip({"route", "add", "default", "via", "10.77.12.1"}, &out)) << out;
    EXPECT_TRUE(recordShows("gatewayIpv4", "10.77.12.1")) << daemon->log();
    // The daemon's own figures, read through the library, see a keeper run.
    std::string figures;
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    while (figures.find("\nlinkmond_keeper_running 1\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        std::ifstream in(prom);
        figures.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_THAT(figures, HasSubstr("\nlinkmond_keeper_running 1\n"));
    EXPECT_THAT(figures, HasSubstr("\nlinkmond_link_up 1\n"));
    EXPECT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

// A record kept by another keeper already: the daemon's keeper says so, the
// daemon says it started none and runs its service without trying again.
TEST_F(LinkmondSupervision, AKeeperThatCannotStartIsSaidAndTheServiceGoesOn) {
    mkdir(dirs_.configDir().c_str(), 0700);
    linkmond_test::ScopedEnv keeperOn("LINKMOND_KEEPER", "1");
    DaemonProcess alone({std::string(LINKMOND_TOOLS_DIR) + "/linkmond-keeper", "--runtime-dir", dirs_.runtimeDir()},
                        dirs_.runtimeDir() + "-keeper-alone.log", &ns_->netns());
    const std::uint64_t other = waitForKeeper();
    ASSERT_NE(other, 0u) << alone.log();
    auto daemon = start();
    ASSERT_TRUE(waitForLog(*daemon, "keeper not started: another keeper keeps")) << daemon->log();
    EXPECT_THAT(daemon->log(), HasSubstr("process " + std::to_string(other)));
    ASSERT_NE(waitForWriter(), 0u) << daemon->log();
    std::this_thread::sleep_for(1500ms);  // past the first back-off
    EXPECT_THAT(daemon->log(), ::testing::Not(HasSubstr("starting it again"))) << daemon->log();
    EXPECT_EQ(GetNamedObjectWriter(keeper::KEEPER_CLAIM_NAME).processId, other);
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
    EXPECT_EQ(alone.stop(SIGTERM), 0) << alone.log();
}

// A daemon without its keeper's program beside it says so and runs its
// service without one.
TEST_F(LinkmondSupervision, AKeeperProgramThatIsMissingIsSaidAndTheServiceGoesOn) {
    mkdir(dirs_.configDir().c_str(), 0700);
    linkmond_test::ScopedEnv keeperOn("LINKMOND_KEEPER", "1");
    linkmond_test::TempDir alone("linkmond-alone");
    const std::string copy = alone.path() + "/linkmond";
    std::filesystem::copy_file(std::string(LINKMOND_TOOLS_DIR) + "/linkmond", copy);
    DaemonProcess daemon({copy, "--library", LINKMOND_LIBRARY_PATH, "--runtime-dir", dirs_.runtimeDir(), "--config-dir",
                          dirs_.configDir()},
                         dirs_.runtimeDir() + "-alone.log", &ns_->netns());
    ASSERT_TRUE(waitForLog(daemon, "keeper not started: cannot run " + alone.path() + "/linkmond-keeper: "))
        << daemon.log();
    EXPECT_NE(waitForWriter(), 0u) << daemon.log();
    EXPECT_TRUE(daemon.running()) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
}

// However the daemon ends, its keeper ends with it: asked to (SIGTERM), the
// daemon ends it; killed, the keeper sees its stdin close and ends itself.
class LinkmondKeeperEnds : public LinkmondSupervision, public ::testing::WithParamInterface<int> {};

TEST_P(LinkmondKeeperEnds, WithTheDaemon) {
    mkdir(dirs_.configDir().c_str(), 0700);
    linkmond_test::ScopedEnv keeperOn("LINKMOND_KEEPER", "1");
    auto daemon = start();
    const std::uint64_t keeperPid = waitForKeeper();
    ASSERT_NE(keeperPid, 0u) << daemon->log();
    const int status = daemon->stop(GetParam());
    if (GetParam() == SIGTERM) {
        EXPECT_EQ(status, 0) << daemon->log();
    }
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    while (parentOf(keeperPid) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(parentOf(keeperPid), 0u) << "the keeper outlived the daemon: " << daemon->log();
    EXPECT_FALSE(GetNamedObjectWriter(keeper::KEEPER_CLAIM_NAME).held);
}

INSTANTIATE_TEST_SUITE_P(Signal, LinkmondKeeperEnds, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& tc) { return tc.param == SIGTERM ? "Terminated" : "Killed"; });

TEST_F(LinkmondSupervision, RemovedRuntimeDirectoryEndsTheDaemonWithStatusOne) {
    mkdir(dirs_.configDir().c_str(), 0700);
    auto daemon = start();
    // Past its start-up checks: from here on only the watch can end it.
    ASSERT_TRUE(waitForLog(*daemon, "service Linkmond started")) << daemon->log();
    // Taken away from its name in one step: removing it file by file races
    // the daemon, which goes on writing its metrics there until it notices.
    const std::string gone = dirs_.runtimeDir() + ".gone";
    std::filesystem::rename(dirs_.runtimeDir(), gone);
    EXPECT_EQ(daemon->stop(0, kExitBound), 1) << "the daemon goes on writing a record nobody new sees";
    EXPECT_THAT(daemon->log(), HasSubstr("no longer writes"));
    std::filesystem::remove_all(gone);
}

// The record's owner truncating it in place under the daemon and a reader:
// neither dies of SIGBUS; the service makes it whole at its next cycle and
// publishes again, and the reader shows it again once it is whole. Without
// the keeper (with it, the keeper's own process guards its own mapping) the
// only mapping is the module's, which the daemon's guard must cover without
// the module telling it of it.
struct DaemonOptions {
    const char* name;
    std::vector<std::string> options;
    const char* keeper;  // LINKMOND_KEEPER for the daemon
    friend void PrintTo(const DaemonOptions& c, std::ostream* os) { *os << c.name; }
};

class LinkmondRecordCutShort : public LinkmondSupervision, public ::testing::WithParamInterface<DaemonOptions> {};

TEST_P(LinkmondRecordCutShort, ARecordCutShortUnderItIsMadeWholeAndPublishedAgain) {
    std::string out;
    ASSERT_TRUE(ns_->ip({"link", "add", "lmta", "type", "veth", "peer", "name", "lmtb"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.11.2/24", "dev", "lmta"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmtb", "up"}, &out)) << out;
    ASSERT_TRUE(ns_->ip({"link", "set", "lmta", "up"}, &out)) << out;
    mkdir(dirs_.configDir().c_str(), 0700);
    linkmond_test::ScopedEnv keeper("LINKMOND_KEEPER", GetParam().keeper);
    auto daemon = start({}, GetParam().options);
    const std::string ctl = std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl";
    const auto published = [&] {
        std::string json;
        const std::vector<std::string> status = {ctl, "--runtime-dir", dirs_.runtimeDir(), "status", "--json=pretty"};
        if (linkmond_test::runCommand(status, &json) != 0) return false;
        return json.find("\"localIpv4\": \"10.77.11.2\"") != std::string::npos &&
               json.find("\"serviceRunning\": true") != std::string::npos;
    };
    const auto eventually = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kExitBound;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return done();
    };
    ASSERT_TRUE(eventually(published)) << daemon->log();
    linkmond_test::SpawnedProcess watch({ctl, "--runtime-dir", dirs_.runtimeDir(), "watch", "--status"});
    const auto post = [&] {
        return linkmond_test::runCommand({ctl, "--runtime-dir", dirs_.runtimeDir(), "post", "networkGroup", "0x42"});
    };
    // The watch reads the record after each message; this one tells us it
    // has joined.
    ASSERT_TRUE(eventually([&] { return post() == 0 && watch.readLine(&out, 200); })) << "the watch did not start";

    ASSERT_EQ(truncate((dirs_.runtimeDir() + "/networkData").c_str(), 0), 0);
    EXPECT_EQ(post(), 0);  // the watch reads the record cut short
    EXPECT_TRUE(eventually(published)) << "not published again: " << daemon->log();
    EXPECT_TRUE(daemon->running()) << daemon->log();
    EXPECT_THAT(daemon->log(), HasSubstr("was cut short under the service"));
    EXPECT_EQ(linkmond_test::factsOf(dirs_.runtimeDir() + "/networkData").size, 216);
    EXPECT_EQ(post(), 0);
    EXPECT_EQ(watch.waitFor(500), -1) << "the watch ended reading the record cut short";
    if (std::string(GetParam().keeper) == "1") {
        // The keeper, in its own process, maps the whole record again and
        // fills the fields the service's new record starts without.
        const auto kept = [&] {
            std::string json;
            linkmond_test::runCommand({ctl, "--runtime-dir", dirs_.runtimeDir(), "status", "--json=pretty"}, &json);
            return json.find("\"netmaskIpv4\": \"255.255.255.0\"") != std::string::npos;
        };
        EXPECT_TRUE(eventually(kept)) << "the keeper lost the record: " << daemon->log();
    }
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Daemon, LinkmondRecordCutShort,
                         ::testing::Values(DaemonOptions{"WithTheKeeper", {}, "1"},
                                           DaemonOptions{"ModuleMappingOnly", {"--no-keeper"}, "0"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

struct UnusableCase {
    const char* name;
    std::function<std::vector<std::string>(const IsolatedDirs&)> prepare;  // a command prefix
    const char* says;
    friend void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }
};

class LinkmondCannotUse : public LinkmondSupervision, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(LinkmondCannotUse, ExitsWithStatusOneAndTheReason) {
    mkdir(dirs_.configDir().c_str(), 0700);
    mkdir(dirs_.runtimeDir().c_str(), 0700);
    const std::vector<std::string> prefix = GetParam().prepare(dirs_);
    auto daemon = start(prefix);
    EXPECT_EQ(daemon->stop(0, kExitBound), 1) << "linkmond runs on; its log:\n" << daemon->log();
    EXPECT_THAT(daemon->log(), HasSubstr("linkmond: "));
    EXPECT_THAT(daemon->log(), HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkmondCannotUse,
    ::testing::Values(
        UnusableCase{"RecordOfTheWrongSize",
                     [](const IsolatedDirs& d) {
                         std::ofstream(d.runtimeDir() + "/networkData") << std::string(100, 'Z');
                         chmod((d.runtimeDir() + "/networkData").c_str(), 0600);
                         return std::vector<std::string>{};
                     },
                     "100 bytes"},
        UnusableCase{"RecordIsADirectory",
                     [](const IsolatedDirs& d) {
                         mkdir((d.runtimeDir() + "/networkData").c_str(), 0700);
                         return std::vector<std::string>{};
                     },
                     "cannot use the shared record"},
        UnusableCase{"TaskRegistryOfTheWrongSize",
                     [](const IsolatedDirs& d) {
                         std::ofstream(d.runtimeDir() + "/tasks") << std::string(10, 'T');
                         chmod((d.runtimeDir() + "/tasks").c_str(), 0600);
                         return std::vector<std::string>{};
                     },
                     "cannot use the task registry"},
        // Another user, for whom the directory exists but cannot be read.
        UnusableCase{
            "UnreadableConfigDir",
            [](const IsolatedDirs& d) {
                chmod(std::filesystem::path(d.configDir()).parent_path().c_str(), 0711);
                chmod(d.configDir().c_str(), 0700);
                return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            },
            "cannot be read"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
