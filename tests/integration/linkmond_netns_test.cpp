// The whole service against the real kernel: linkmond runs inside a network
// namespace of the test's own, linkmondctl reads the record from another
// process, and a member of "networkGroup" in this process hears the messages.
// These run in real time (one cycle every 3 s), so every wait is bounded and
// the cases are few.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/messages.h"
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
using std::chrono::seconds;

// Long enough for the first cycle plus two timer periods on a loaded machine.
constexpr auto kCycleBound = seconds(15);

struct Status {
    std::string localIp;
    bool cable = false;
    bool running = false;
};

class LinkmondInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ns_ = NetNamespace::create(&why);
        if (!ns_) GTEST_SKIP() << "cannot make a network namespace here (" << why << ")";
    }

    void TearDown() override {
        if (daemon_) stopDaemon();
    }

    // A veth pair inside the namespace, both ends up; the first end carries
    // the address.
    void addVeth(const std::string& end, const std::string& peer, const std::string& cidr) {
        std::string out;
        ASSERT_TRUE(ns_->ip({"link", "add", end, "type", "veth", "peer", "name", peer}, &out)) << out;
        ASSERT_TRUE(ns_->ip({"addr", "add", cidr, "dev", end}, &out)) << out;
        ASSERT_TRUE(ns_->ip({"link", "set", peer, "up"}, &out)) << out;
        ASSERT_TRUE(ns_->ip({"link", "set", end, "up"}, &out)) << out;
    }

    void ip(const std::vector<std::string>& args) {
        std::string out;
        ASSERT_TRUE(ns_->ip(args, &out)) << "ip " << ::testing::PrintToString(args) << ": " << out;
    }

    void batch(const std::vector<std::string>& commands) {
        std::string text;
        for (const std::string& c : commands) text += c + "\n";
        const std::string file = dirs_.writeConfig("ip.batch", text);
        std::string out;
        ASSERT_TRUE(ns_->ip({"-batch", file}, &out)) << out;
    }

    void startDaemon() {
        daemon_ = std::make_unique<DaemonProcess>(
            std::vector<std::string>{std::string(LINKMOND_TOOLS_DIR) + "/linkmond", "--library", LINKMOND_LIBRARY_PATH,
                                     "--runtime-dir", dirs_.runtimeDir(), "--config-dir", dirs_.configDir()},
            dirs_.runtimeDir() + "-linkmond.log", &ns_->netns());
    }

    void stopDaemon() {
        const int status = daemon_->stop(SIGTERM);
        lastLog_ = daemon_->log();
        EXPECT_EQ(status, 0) << "linkmond did not stop cleanly; its log:\n" << lastLog_;
        daemon_.reset();
    }

    // linkmondctl in a process of its own, outside the namespace: the record
    // and the groups live in the runtime directory, not in the network.
    std::optional<Status> status() {
        std::string out;
        // 3: the record is shown, and no service runs.
        const int rc = runCommand({std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl", "status", "--json"}, &out);
        if (rc != 0 && rc != 3) return std::nullopt;
        const auto json = nlohmann::json::parse(out, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        Status s;
        s.localIp = json.value("localIpv4", "");
        s.cable = json.value("cableConnected", false);
        s.running = json.value("serviceRunning", false);
        return s;
    }

    // Polls linkmondctl until the status satisfies pred or the bound passes;
    // returns the last status read.
    Status waitForStatus(const std::function<bool(const Status&)>& pred,
                         std::chrono::milliseconds bound = kCycleBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        Status last;
        while (true) {
            if (auto s = status()) {
                last = *s;
                if (pred(last)) return last;
            }
            if (std::chrono::steady_clock::now() >= deadline) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    std::string daemonLog() const { return daemon_ ? daemon_->log() : std::string(); }

    IsolatedDirs dirs_;
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::string lastLog_;  // of the daemon stopped last
};

std::vector<std::uint32_t> numbers(const std::vector<GroupMessage>& messages) {
    std::vector<std::uint32_t> out;
    for (const GroupMessage& m : messages) out.push_back(m.message);
    return out;
}

auto hasAddress(const std::string& ip) {
    return [ip](const Status& s) { return s.localIp == ip; };
}

// The whole publication: a cycle that replaces the current adapter clears the
// link flag, stores the new address and only then sets the flag again, so a
// reader can see the new address with the flag still down in between.
auto publishedWithLink(const std::string& ip) {
    return [ip](const Status& s) { return s.localIp == ip && s.cable; };
}

TEST_F(LinkmondInNamespace, PublishesReplacesAndFollowsTheLink) {
    // The message counts below are those of one cycle per edit; a change
    // event between the two edits of the batch (a loaded machine may pause ip
    // between them) would add a correct but uncounted cycle. The 3 s cycle
    // alone keeps this case exact; change events have their own case.
    linkmond_test::ScopedEnv timerOnly("LINKMOND_CHANGE_EVENTS", "0");
    addVeth("lmva", "lmvb", "10.77.0.2/24");
    GroupInbox group(NETWORK_GROUP_NAME);
    startDaemon();

    Status s = waitForStatus(publishedWithLink("10.77.0.2"));
    ASSERT_EQ(s.localIp, "10.77.0.2") << daemonLog();
    EXPECT_TRUE(s.cable);
    EXPECT_TRUE(s.running);
    // First cycle: the new adapter list, then the new address.
    EXPECT_THAT(numbers(group.waitFor(2)), ::testing::ElementsAre(MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED));

    // Replacing the address: the old one is missing from the next scan.
    // One batch, so that no scan falls between the two changes; another
    // subnet, so that the kernel does not take the new address away with the
    // old primary.
    batch({"addr add 10.77.5.3/24 dev lmva", "addr del 10.77.0.2/24 dev lmva"});
    s = waitForStatus(publishedWithLink("10.77.5.3"));
    EXPECT_EQ(s.localIp, "10.77.5.3") << daemonLog();
    EXPECT_TRUE(s.cable);
    EXPECT_THAT(numbers(group.waitFor(4)), ::testing::ElementsAre(MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED,
                                                                  MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED));

    // An adapter that is down is no adapter: nothing to publish, link down.
    ip({"link", "set", "lmva", "down"});
    s = waitForStatus([](const Status& st) { return !st.cable; });
    EXPECT_FALSE(s.cable) << daemonLog();
    EXPECT_EQ(s.localIp, "0.0.0.0");
    ip({"link", "set", "lmva", "up"});
    s = waitForStatus([](const Status& st) { return st.cable; });
    EXPECT_TRUE(s.cable) << daemonLog();
    EXPECT_EQ(s.localIp, "10.77.5.3");
    EXPECT_THAT(numbers(group.waitFor(10)),
                ::testing::ElementsAre(MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_ADAPTERS_CHANGED,
                                       MSG_STATUS_CHANGED, MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_DOWN,
                                       MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_UP));
}

TEST_F(LinkmondInNamespace, PrefersLastLocalIpAmongTwoAdapters) {
    addVeth("lmva", "lmvb", "10.77.1.2/24");
    addVeth("lmwa", "lmwb", "10.77.2.2/24");
    dirs_.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=10.77.2.2\n");
    GroupInbox group(NETWORK_GROUP_NAME);
    startDaemon();

    Status s = waitForStatus(publishedWithLink("10.77.2.2"));
    EXPECT_EQ(s.localIp, "10.77.2.2") << daemonLog();
    EXPECT_TRUE(s.cable);

    // Without the value the first adapter in interface order is preferred, and
    // the running service switches to it, announcing the new link.
    dirs_.writeConfig("system.ini", "[DMConnectInfo]\n");
    s = waitForStatus(publishedWithLink("10.77.1.2"));
    EXPECT_EQ(s.localIp, "10.77.1.2") << daemonLog();
    EXPECT_TRUE(s.cable);
    EXPECT_THAT(numbers(group.waitFor(4)),
                ::testing::ElementsAre(MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_UP));
    EXPECT_THAT(daemonLog(), ::testing::HasSubstr("adapter priority change"));
}

TEST_F(LinkmondInNamespace, RecordOutlivesTheServiceAndARestartResumes) {
    addVeth("lmva", "lmvb", "10.77.3.2/24");
    startDaemon();
    ASSERT_EQ(waitForStatus(hasAddress("10.77.3.2")).localIp, "10.77.3.2") << daemonLog();

    stopDaemon();
    std::optional<Status> stopped = status();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->running);
    EXPECT_EQ(stopped->localIp, "10.77.3.2");
    EXPECT_TRUE(stopped->cable);

    GroupInbox group(NETWORK_GROUP_NAME);
    startDaemon();
    Status s = waitForStatus([](const Status& st) { return st.running; });
    EXPECT_TRUE(s.running) << daemonLog();
    // The published address is found again: only the new adapter list is
    // announced, no change of address.
    EXPECT_THAT(numbers(group.waitFor(1)), ::testing::ElementsAre(MSG_ADAPTERS_CHANGED));
    EXPECT_EQ(s.localIp, "10.77.3.2");
}

// Change events: an address that lives for half a second, well inside one
// timer period, is announced both when it comes and when it goes. With the
// timer alone a tick falls between the two changes only one time in six.
TEST_F(LinkmondInNamespace, AnAddressLivingHalfASecondIsAnnouncedBothWays) {
    ip({"link", "add", "lmva", "type", "veth", "peer", "name", "lmvb"});
    ip({"link", "set", "lmvb", "up"});
    ip({"link", "set", "lmva", "up"});
    GroupInbox group(NETWORK_GROUP_NAME);
    startDaemon();
    // First cycle: no record, so the default record's link value (down).
    ASSERT_THAT(numbers(group.waitFor(1, kCycleBound)), ::testing::ElementsAre(MSG_NETWORK_DOWN)) << daemonLog();

    const auto added = std::chrono::steady_clock::now();
    ip({"addr", "add", "10.77.0.2/24", "dev", "lmva"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ip({"addr", "del", "10.77.0.2/24", "dev", "lmva"});
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_LT(removed - added, std::chrono::milliseconds(2500)) << "the machine is too slow for this case";

    EXPECT_THAT(numbers(group.waitFor(7, kCycleBound)),
                ::testing::ElementsAre(MSG_NETWORK_DOWN, MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_UP,
                                       MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_DOWN))
        << daemonLog();
}

// linkmondctl adapters inside the namespace runs the module's own scan on
// the real kernel's table and names the adapter the record holds.
TEST_F(LinkmondInNamespace, AdaptersViewExplainsTheRealTable) {
    addVeth("lmva", "lmvb", "10.77.0.2/24");
    ip({"link", "add", "lmvc", "type", "veth", "peer", "name", "lmvd"});  // left down
    startDaemon();
    ASSERT_EQ(waitForStatus(hasAddress("10.77.0.2")).localIp, "10.77.0.2") << daemonLog();

    std::string out;
    ASSERT_EQ(runCommand({std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl", "adapters", "--json"}, &out, &ns_->netns()),
              0)
        << out;
    const auto json = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << out;
    EXPECT_EQ(json["publishedIpv4"], "10.77.0.2");
    std::map<std::string, nlohmann::json> rows;
    for (const auto& row : json["adapters"]) rows[row["name"].get<std::string>()] = row;
    ASSERT_EQ(rows.count("lo"), 1u) << out;
    EXPECT_EQ(rows["lo"]["verdict"], "loopback");
    EXPECT_EQ(rows["lmvc"]["verdict"], "down");
    EXPECT_EQ(rows["lmvb"]["verdict"], "no usable IPv4 address");
    EXPECT_EQ(rows["lmva"]["verdict"], "kept");
    EXPECT_EQ(rows["lmva"]["records"], 1);
    EXPECT_EQ(rows["lmva"]["current"], true);
    EXPECT_EQ(rows["lmvb"]["current"], false);
    EXPECT_EQ(rows["lmva"]["virtual"], false);
    // One form for every hardware address shown: the record's MAC text.
    EXPECT_THAT(rows["lmva"]["mac"].get<std::string>(), ::testing::MatchesRegex("[0-9A-F]{12}"));
    EXPECT_EQ(rows["lmva"]["hardwareAddress"], rows["lmva"]["mac"]);
    EXPECT_EQ(json["wouldPublish"]["name"], "lmva");
    EXPECT_EQ(json["wouldPublish"]["reason"], "published-still-present");

    ASSERT_EQ(runCommand({std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl", "status", "--json"}, &out, &ns_->netns()),
              0)
        << out;
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false).value("currentAdapter", ""), "lmva") << out;
    EXPECT_THAT(daemonLog(), ::testing::HasSubstr("published \"lmva\" 10.77.0.2"));
}

// With thousands of adapters the whole list at every change would cost more
// than the change: the list is logged whole once, then by its changes.
TEST_F(LinkmondInNamespace, LogsTheAdapterListWholeOnceThenTheRowsThatCameAndWent) {
    addVeth("lmva", "lmvb", "10.77.6.2/24");
    startDaemon();
    ASSERT_EQ(waitForStatus(hasAddress("10.77.6.2")).localIp, "10.77.6.2") << daemonLog();
    const auto waitForLog = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kCycleBound;
        while (daemonLog().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return daemonLog().find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitForLog("adapters: 1 (1 new, 0 gone)\n")) << daemonLog();
    ip({"addr", "add", "10.77.7.2/24", "dev", "lmva"});
    EXPECT_TRUE(waitForLog("adapters: 2 (1 new, 0 gone)\n")) << daemonLog();
    ip({"addr", "del", "10.77.6.2/24", "dev", "lmva"});
    EXPECT_TRUE(waitForLog("adapters: 1 (0 new, 1 gone)\n")) << daemonLog();
    stopDaemon();
    const std::string log = daemon_ ? daemon_->log() : lastLog_;
    const auto occurrences = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("  lmva 10.77.6.2\n"), 1u) << log;
    EXPECT_EQ(occurrences("  lmva 10.77.7.2\n"), 1u) << log;
    EXPECT_EQ(occurrences("  gone: lmva 10.77.6.2\n"), 1u) << log;
}

// A link's alias is anyone's text: with a line feed it would forge a log line
// of its own, with ESC it would drive the terminal that shows the log.
TEST_F(LinkmondInNamespace, AnAliasCannotForgeALogLineOrReachTheTerminal) {
    addVeth("lmva", "lmvb", "10.77.4.2/24");
    const std::string alias = "lan\n2026-01-01 00:00:00.000 [error] [linkmond] forged\x1b]0;owned\x07\x1b[2J";
    ip({"link", "set", "dev", "lmva", "alias", alias});
    startDaemon();
    ASSERT_EQ(waitForStatus(hasAddress("10.77.4.2")).localIp, "10.77.4.2") << daemonLog();
    const std::string escaped = "lan\\n2026-01-01 00:00:00.000 [error] [linkmond] forged\\x1b]0;owned\\x07\\x1b[2J";
    // The adapter list's row, not the publication line, which names the
    // alias too and comes first.
    const std::string listRow = "  " + escaped + " 10.77.4.2\n";
    const auto deadline = std::chrono::steady_clock::now() + kCycleBound;
    while (daemonLog().find(listRow) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopDaemon();
    const std::string log = daemon_ ? daemon_->log() : lastLog_;
    EXPECT_THAT(log, ::testing::HasSubstr(listRow));
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026-01-01"), std::string::npos) << log;
}

// linkmondctl metrics, from another process, in the Prometheus text format:
// the figures follow what the service did (one cycle run at least, the first
// cycle's two announcements, each reaching this test's member and the
// daemon's own).
TEST_F(LinkmondInNamespace, MetricsCountWhatTheServiceDid) {
    addVeth("lmva", "lmvb", "10.77.6.2/24");
    GroupInbox group(NETWORK_GROUP_NAME);
    const auto before = std::chrono::system_clock::now();
    startDaemon();
    ASSERT_EQ(numbers(group.waitFor(2)), (std::vector<std::uint32_t>{MSG_ADAPTERS_CHANGED, MSG_STATUS_CHANGED}))
        << daemonLog();

    // The file is written at the end of each cycle: wait for the first.
    std::map<std::string, double> samples;
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kCycleBound;
    while (std::chrono::steady_clock::now() < deadline) {
        samples.clear();
        if (runCommand({std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl", "metrics"}, &out) == 0) {
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                if (line.empty() || line[0] == '#') continue;
                const std::size_t space = line.rfind(' ');
                ASSERT_NE(space, std::string::npos) << line;
                samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
            }
            if (samples["linkmond_cycles_total"] >= 1) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(samples["linkmond_cycles_total"], 1) << out << daemonLog();
    EXPECT_EQ(samples["linkmond_service_running"], 1) << out;
    EXPECT_GE(samples["linkmond_scans_total"], samples["linkmond_cycles_total"]) << out;
    EXPECT_EQ(samples["linkmond_scan_errors_total"], 0) << out;
    EXPECT_EQ(
        samples
            ["linkmond_announcements_total{group=\"networkGroup\",message=\"0xb0007\",name=\"MSG_ADAPTERS_CHANGED\"}"],
        1)
        << out;
    EXPECT_EQ(
        samples["linkmond_announcements_total{group=\"networkGroup\",message=\"0xb0002\",name=\"MSG_STATUS_CHANGED\"}"],
        1)
        << out;
    EXPECT_GE(samples["linkmond_group_members_reached_total"], 4) << out;
    EXPECT_EQ(samples["linkmond_group_posts_lost_total"], 0) << out;
    const double changed = samples["linkmond_last_change_timestamp_seconds"];
    const double started = std::chrono::duration<double>(before.time_since_epoch()).count();
    EXPECT_GE(changed, started - 1) << out;
    EXPECT_LE(changed, started + 60) << out;
}

// --metrics-file (here through LINKMOND_METRICS_FILE, as a unit's drop-in
// sets it) keeps the figures in a .prom file for node_exporter's textfile
// collector, with the build and the state as gauges, replaced whole.
TEST_F(LinkmondInNamespace, MetricsFileForTheTextfileCollector) {
    addVeth("lmva", "lmvb", "10.77.10.2/24");
    std::string link;
    ASSERT_TRUE(ns_->ip({"-o", "link", "show", "lmva"}, &link)) << link;
    const std::string index = link.substr(0, link.find(':'));
    const std::string file = dirs_.runtimeDir() + "-linkmond.prom";
    setenv("LINKMOND_METRICS_FILE", file.c_str(), 1);
    startDaemon();
    unsetenv("LINKMOND_METRICS_FILE");
    const std::string linkUp = "\nlinkmond_link_up 1\n";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kCycleBound;
    while (text.find(linkUp) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    EXPECT_THAT(text, ::testing::ContainsRegex("\nlinkmond_build_info\\{version=\"[0-9]+\\.[0-9]+\\.[0-9]+\"\\} 1\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nlinkmond_service_running 1\n"));
    EXPECT_THAT(text, ::testing::HasSubstr(linkUp)) << daemonLog();
    EXPECT_THAT(text, ::testing::HasSubstr("\nlinkmond_current_adapter_index " + index + "\n"));
    // These daemons run without the keeper.
    EXPECT_THAT(text, ::testing::HasSubstr("\nlinkmond_keeper_running 0\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("# TYPE linkmond_cycles_total counter\n"));
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// SIGHUP asks a daemon to reload: linkmond opens its log file afresh (as
// after logrotate moved it away), the library's lines follow to the new
// file, and the service goes on running.
TEST_F(LinkmondInNamespace, HangUpReopensTheLogAndKeepsRunning) {
    addVeth("lmva", "lmvb", "10.77.6.2/24");
    const std::string logFile = dirs_.runtimeDir() + "-file.log";
    setenv("LINKMOND_LOG_FILE", logFile.c_str(), 1);
    startDaemon();
    unsetenv("LINKMOND_LOG_FILE");
    ASSERT_TRUE(waitForStatus(hasAddress("10.77.6.2")).running) << daemonLog();
    ASSERT_EQ(std::rename(logFile.c_str(), (logFile + ".1").c_str()), 0);
    daemon_->signal(SIGHUP);
    // The library notices the rotation at its first line a second or more
    // after the last check: the next publication.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    batch({"addr add 10.77.9.3/24 dev lmva", "addr del 10.77.6.2/24 dev lmva"});
    ASSERT_EQ(waitForStatus(hasAddress("10.77.9.3")).localIp, "10.77.9.3") << daemonLog();
    const auto deadline = std::chrono::steady_clock::now() + kCycleBound;
    std::string reopened;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(logFile);
        std::stringstream text;
        text << in.rdbuf();
        reopened = text.str();
        if (reopened.find("published \"lmva\" 10.77.9.3") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(reopened, ::testing::HasSubstr("SIGHUP: log reopened"));
    EXPECT_THAT(reopened, ::testing::HasSubstr("published \"lmva\" 10.77.9.3"));
    EXPECT_TRUE(daemon_->running()) << daemonLog();
}

// Under systemd (Type=notify, a watchdog) the daemon says READY=1 once the
// first cycle has published, the status names the adapter and address, every
// cycle sends a keep-alive, and a stop says STOPPING=1.
TEST_F(LinkmondInNamespace, TellsTheServiceManagerReadinessStatusAndKeepAlives) {
    addVeth("lmva", "lmvb", "10.77.8.2/24");
    const std::string socketPath = dirs_.runtimeDir() + "-notify";
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    setenv("WATCHDOG_USEC", "30000000", 1);
    startDaemon();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");

    // The datagrams until one holds `wanted` or the bound passes.
    std::vector<std::string> received;
    auto waitFor = [&](const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + kCycleBound;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            received.emplace_back(buffer, static_cast<std::size_t>(n));
            if (received.back().find(wanted) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor("READY=1")) << ::testing::PrintToString(received) << daemonLog();
    EXPECT_THAT(received.back(), ::testing::HasSubstr("STATUS=current adapter \"lmva\" 10.77.8.2"));
    EXPECT_THAT(received.back(), ::testing::HasSubstr("WATCHDOG=1"));
    EXPECT_EQ(received.back().find("READY=1"), 0u) << "readiness came before the first cycle's report";
    received.clear();
    ASSERT_TRUE(waitFor("WATCHDOG=1")) << "no keep-alive from the next cycle";
    EXPECT_EQ(received.back().find("READY=1"), std::string::npos) << "ready twice";
    daemon_->signal(SIGTERM);
    EXPECT_TRUE(waitFor("STOPPING=1")) << ::testing::PrintToString(received);
    stopDaemon();
    close(sock);
}

// Hosts built against api/linkmond.h alone: a C++11 one runs the service in
// its own process and gets the adapter list and the local time through the
// header's value types; a C99 one then reads the record the service left.
TEST_F(LinkmondInNamespace, HostsOfThePublicHeaderInCxx11AndC99) {
    addVeth("lmva", "lmvb", "10.77.7.2/24");
    std::string out;
    ASSERT_EQ(runCommand({linkmond_test::helperPath("cxx11_host")}, &out, &ns_->netns()), 0) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("adapter lmva 10.77.7.2\n"));
    EXPECT_THAT(out,
                ::testing::ContainsRegex("local [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
    ASSERT_EQ(runCommand({linkmond_test::helperPath("c99_host")}, &out), 0) << out;
    EXPECT_THAT(out, ::testing::StartsWith("Linkmond 10.77.7.2 cable 1 mac "));
}

}  // namespace
