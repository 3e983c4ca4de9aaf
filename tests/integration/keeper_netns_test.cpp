// The field keeper against the real kernel: linkmond with its keeper runs in
// a network namespace of the test's own, and linkmondctl reads from another
// process what the keeper made of the addresses and routes set there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "keeper/fields.h"
#include "platform/base.h"
#include "platform/clock_state.h"
#include "service/messages.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::DaemonProcess;
using linkmond_test::GroupInbox;
using linkmond_test::IsolatedDirs;
using linkmond_test::NetNamespace;
using linkmond_test::runCommand;
using linkmond_test::ScopedEnv;
using nlohmann::json;

const std::string kTools = LINKMOND_TOOLS_DIR;
// Far beyond an event's few milliseconds and the keeper's 10 s poll: a
// failure here is a change that was never followed.
constexpr auto kBound = std::chrono::seconds(20);

class KeeperInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ns_ = NetNamespace::create(&why);
        if (!ns_) GTEST_SKIP() << "cannot make a network namespace here (" << why << ")";
        // The namespace's name servers: a resolv.conf of the test's own.
        resolvConf_ = std::make_unique<ScopedEnv>("LINKMOND_RESOLV_CONF",
                                                  dirs_
                                                      .writeConfig("resolv.conf",
                                                                   "nameserver 192.0.2.53\nnameserver 2001:db8:53::1\n"
                                                                   "nameserver 2001:db8:53::2\n")
                                                      .c_str());
    }

    void TearDown() override {
        for (auto& d : daemons_) d->stop(SIGTERM);
    }

    void ip(const std::vector<std::string>& args) {
        std::string out;
        ASSERT_TRUE(ns_->ip(args, &out)) << "ip " << ::testing::PrintToString(args) << ": " << out;
    }

    json ipJson(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-j"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out;
        EXPECT_TRUE(ns_->ip(all, &out)) << out;
        return json::parse(out, nullptr, false);
    }

    void addVeth(const std::string& end, const std::string& peer) {
        ip({"link", "add", end, "type", "veth", "peer", "name", peer});
        ip({"link", "set", peer, "up"});
        ip({"link", "set", end, "up"});
    }

    DaemonProcess& start(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {kTools + "/linkmond", "--library",    LINKMOND_LIBRARY_PATH, "--runtime-dir",
                                         dirs_.runtimeDir(),   "--config-dir", dirs_.configDir()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemons_.push_back(std::make_unique<DaemonProcess>(
            argv, dirs_.runtimeDir() + "-linkmond" + std::to_string(daemons_.size()) + ".log", &ns_->netns()));
        return *daemons_.back();
    }

    json status() {
        std::string out;
        // 3: the record is shown, but no service runs (a keeper alone).
        const int rc = runCommand({kTools + "/linkmondctl", "status", "--json"}, &out);
        if (rc != 0 && rc != 3) return json();
        const json j = json::parse(out, nullptr, false);
        return j.is_object() ? j : json::object();
    }

    // The keeper gauge of linkmondctl metrics: "0", "1", or what went wrong.
    std::string keeperGauge() {
        std::string out;
        if (const int rc = runCommand({kTools + "/linkmondctl", "metrics"}, &out); rc != 0)
            return "exit " + std::to_string(rc) + ": " + out;
        const std::string name = "\nlinkmond_keeper_running ";
        const std::size_t at = out.find(name);
        return at == std::string::npos ? "missing in: " + out : out.substr(at + name.size(), 1);
    }

    // Polls the record until pred holds or the bound passes; the last read.
    json waitFor(const std::function<bool(const json&)>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        json last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = status();
            if (last.is_object() && pred(last)) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return last;
    }

    static std::function<bool(const json&)> field(const std::string& key, const std::string& value) {
        return [key, value](const json& j) { return j.value(key, "") == value; };
    }

    std::string logs() const {
        std::string all;
        for (const auto& d : daemons_) all += d->log() + "\n---\n";
        return all;
    }

    IsolatedDirs dirs_;
    ScopedEnv keeperOn_{"LINKMOND_KEEPER", "1"};
    std::unique_ptr<ScopedEnv> resolvConf_;
    ScopedEnv noResolved_{"LINKMOND_RESOLVED_NETIF_DIR", ""};
    std::unique_ptr<NetNamespace> ns_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

TEST_F(KeeperInNamespace, TheRecordShowsTheAdaptersAddressesAndRoutesAndFollowsTheirChanges) {
    addVeth("lmka", "lmkb");
    ip({"addr", "add", "192.0.2.10/24", "dev", "lmka"});
    ip({"addr", "add", "2001:db8:1::10/64", "dev", "lmka", "nodad"});
    ip({"route", "add", "default", "via", "192.0.2.1", "metric", "100"});
    ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "lmka", "metric", "100"});
    GroupInbox network(NETWORK_GROUP_NAME);
    start({});

    json s = waitFor(field("gatewayIpv6", "fe80::1"));
    ASSERT_EQ(s.value("localIpv4", ""), "192.0.2.10") << logs();
    // As ip reports them.
    const json link = ipJson({"link", "show", "dev", "lmka"});
    const json route = ipJson({"route", "show", "default"});
    ASSERT_TRUE(link.is_array() && route.is_array());
    EXPECT_EQ(s.value("mac", ""), link[0].value("address", "?"));
    EXPECT_EQ(s.value("gatewayIpv4", ""), route[0].value("gateway", "?"));
    EXPECT_EQ(s.value("netmaskIpv4", ""), "255.255.255.0");
    EXPECT_EQ(s.value("localIpv6", ""), "2001:db8:1::10");
    EXPECT_EQ(s.value("netmaskIpv6", ""), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(s.value("primaryDnsIpv6", ""), "2001:db8:53::1");
    EXPECT_EQ(s.value("secondaryDnsIpv6", ""), "2001:db8:53::2");
    EXPECT_EQ(s.value("primaryDnsIpv4", ""), "192.0.2.53") << "the service's own pair, from the same file";

    struct Step {
        const char* what;
        std::vector<std::vector<std::string>> commands;
        const char* key;
        const char* value;
    };
    const std::vector<Step> steps = {
        {"the gateway replaced",
         {{"route", "replace", "default", "via", "192.0.2.254", "metric", "100"}},
         "gatewayIpv4",
         "192.0.2.254"},
        {"a lower metric wins",
         {{"route", "add", "default", "via", "192.0.2.2", "metric", "50"}},
         "gatewayIpv4",
         "192.0.2.2"},
        {"the better one deleted",
         {{"route", "del", "default", "via", "192.0.2.2", "metric", "50"}},
         "gatewayIpv4",
         "192.0.2.254"},
        {"a route through a nexthop object",
         {{"route", "del", "default", "via", "192.0.2.254", "metric", "100"},
          {"nexthop", "add", "id", "7", "via", "192.0.2.7", "dev", "lmka"},
          {"route", "add", "default", "nhid", "7"}},
         "gatewayIpv4",
         "192.0.2.7"},
        // The kernel takes the route with the object, without a route message.
        {"the nexthop object deleted", {{"nexthop", "del", "id", "7"}}, "gatewayIpv4", "0.0.0.0"},
        {"the IPv6 default deleted",
         {{"-6", "route", "del", "default", "via", "fe80::1", "dev", "lmka"}},
         "gatewayIpv6",
         "::"},
        // An address the peer holds already: duplicate-address detection
        // fails on ours.
        {"a duplicate IPv6 address",
         {{"addr", "add", "2001:db8:1::99/64", "dev", "lmkb", "nodad"},
          {"addr", "add", "2001:db8:1::99/64", "dev", "lmka"}},
         "ipConflictIpv6",
         ""},
    };
    for (const Step& step : steps) {
        for (const auto& c : step.commands) ip(c);
        if (std::string(step.key) == "ipConflictIpv6") {
            s = waitFor([](const json& j) { return j.value("ipConflictIpv6", false); });
            EXPECT_TRUE(s.value("ipConflictIpv6", false)) << step.what << "\n" << logs();
        } else {
            s = waitFor(field(step.key, step.value));
            EXPECT_EQ(s.value(step.key, ""), step.value) << step.what << "\n" << logs();
        }
    }

    // Each change announced with its mask; the gateway's among them.
    bool gatewayAnnounced = false;
    for (const auto& m : network.received())
        if (m.message == keeper::MSG_KEEPER_FIELDS_CHANGED && (m.wParam & keeper::kGatewayIpv4) != 0)
            gatewayAnnounced = true;
    EXPECT_TRUE(gatewayAnnounced);
}

TEST_F(KeeperInNamespace, FollowsTheServiceToAnotherAdapterAndClearsTheFieldsWithoutOne) {
    addVeth("lmka", "lmkb");
    addVeth("lmla", "lmlb");
    ip({"addr", "add", "192.0.2.10/24", "dev", "lmka"});
    ip({"addr", "add", "198.51.100.20/25", "dev", "lmla"});
    ip({"route", "add", "default", "via", "192.0.2.1", "metric", "100"});
    ip({"route", "add", "default", "via", "198.51.100.1", "metric", "200"});
    dirs_.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=192.0.2.10\n");
    start({});
    json s = waitFor(field("gatewayIpv4", "192.0.2.1"));
    ASSERT_EQ(s.value("gatewayIpv4", ""), "192.0.2.1") << logs();

    ip({"addr", "del", "192.0.2.10/24", "dev", "lmka"});
    s = waitFor(field("gatewayIpv4", "198.51.100.1"));
    EXPECT_EQ(s.value("localIpv4", ""), "198.51.100.20") << logs();
    EXPECT_EQ(s.value("gatewayIpv4", ""), "198.51.100.1");
    EXPECT_EQ(s.value("netmaskIpv4", ""), "255.255.255.128");
    EXPECT_EQ(s.value("mac", ""), ipJson({"link", "show", "dev", "lmla"})[0].value("address", "?"));

    ip({"link", "set", "lmla", "down"});
    s = waitFor(field("netmaskIpv4", "0.0.0.0"));
    EXPECT_EQ(s.value("netmaskIpv4", ""), "0.0.0.0") << logs();
    EXPECT_EQ(s.value("gatewayIpv4", ""), "0.0.0.0");
}

TEST_F(KeeperInNamespace, OneKeeperPerRecordWhetherBesideTheServiceOrAlone) {
    addVeth("lmka", "lmkb");
    ip({"addr", "add", "192.0.2.10/24", "dev", "lmka"});
    // The service without its keeper, then a keeper alone beside it.
    DaemonProcess& service = start({"--no-keeper"});
    json s = waitFor(field("localIpv4", "192.0.2.10"));
    ASSERT_EQ(s.value("localIpv4", ""), "192.0.2.10") << logs();
    EXPECT_EQ(s.value("netmaskIpv4", ""), "0.0.0.0") << "--no-keeper kept the fields";
    EXPECT_EQ(keeperGauge(), "0");
    start({"--keeper-only"});
    s = waitFor(field("netmaskIpv4", "255.255.255.0"));
    EXPECT_EQ(s.value("netmaskIpv4", ""), "255.255.255.0") << logs();
    EXPECT_EQ(keeperGauge(), "1");

    // A second keeper refuses, and says who keeps the record: the keeper's
    // own program, as linkmond --keeper-only runs it.
    std::string out;
    EXPECT_EQ(runCommand({kTools + "/linkmond-keeper", "--runtime-dir", dirs_.runtimeDir()}, &out, &ns_->netns()), 1);
    EXPECT_NE(out.find("linkmond-keeper: another keeper keeps"), std::string::npos) << out;
    EXPECT_TRUE(service.running());
}

TEST_F(KeeperInNamespace, TheZoneOffsetIsThatOfTheKeepersZoneAndItsChangeIsAnnounced) {
    // One zone without daylight saving time, one with it (whichever half of
    // the year it is now).
    for (const char* tz : {"Asia/Kolkata", "America/New_York"}) {
        SCOPED_TRACE(tz);
        std::int32_t expected = 0;
        {
            ScopedEnv zone("TZ", tz);
            expected = platform::zoneOffsetAt(chTime::getSystemTime().seconds());
        }
        GroupInbox time(TIME_GROUP_NAME);
        ScopedEnv zone("TZ", tz);  // inherited by the keeper alone
        DaemonProcess& k = start({"--keeper-only"});
        json s = waitFor([expected](const json& j) { return j.value("zoneOffsetSeconds", 0) == expected; });
        EXPECT_EQ(s.value("zoneOffsetSeconds", 0), expected) << logs();
        // Local time moved from the previous offset: announced as a setting
        // of local time is.
        EXPECT_EQ(time.waitFor(2),
                  (std::vector<linkmond_test::GroupMessage>{{MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}}));
        EXPECT_EQ(k.stop(SIGTERM), 0) << logs();
    }
    // Local time follows: system time plus the offsets the keeper wrote.
    std::string out;
    ASSERT_EQ(runCommand({kTools + "/linkmondctl", "time"}, &out), 0) << out;
    chTime shown;
    ASSERT_TRUE(chTime::parse(out.substr(0, out.size() - 1), &shown)) << out;
    const std::int64_t apart = (shown - chTime::getSystemTime()).seconds();
    const std::int64_t expected = status().value("zoneOffsetSeconds", 0);
    EXPECT_GE(apart, expected - 60);
    EXPECT_LE(apart, expected + 1);
}

TEST_F(KeeperInNamespace, AKeeperAloneEndsWhenItsRecordIsGone) {
    addVeth("lmka", "lmkb");
    ip({"addr", "add", "192.0.2.10/24", "dev", "lmka"});
    start({"--no-keeper"});
    DaemonProcess& k = start({"--keeper-only"});
    json s = waitFor(field("netmaskIpv4", "255.255.255.0"));
    ASSERT_EQ(s.value("netmaskIpv4", ""), "255.255.255.0") << logs();
    // What it would write now reaches no one: it ends, for a supervisor to
    // start it afresh. (Signal 0: only the wait, within the poll's reach.)
    std::filesystem::remove_all(dirs_.runtimeDir());
    EXPECT_EQ(k.stop(0, kBound), 1) << logs();
    EXPECT_NE(k.log().find("is no longer the one its name reaches"), std::string::npos) << k.log();
}

// /etc/localtime replaced while the keeper runs, as a package upgrade or
// timedatectl does it (a rename into /etc): the keeper follows without a
// restart. The keeper runs in a mount namespace of the test's own, with an
// overlay over /etc whose changes go to the test's directory.
TEST_F(KeeperInNamespace, FollowsAReplacedLocaltimeWithoutARestart) {
    if (runCommand({"/usr/bin/unshare", "-m", "/bin/true"}) != 0) GTEST_SKIP() << "cannot make a mount namespace here";
    linkmond_test::TempDir overlay("linkmond-etc");
    std::filesystem::create_directories(overlay.path() + "/upper");
    std::filesystem::create_directories(overlay.path() + "/work");
    ScopedEnv noTz("TZ", nullptr);
    const std::string zones = "/usr/share/zoneinfo/";
    const std::string script =
        "set -e\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
        overlay.path() + "/upper,workdir=" + overlay.path() +
        "/work /etc\n"
        "ln -sfn " +
        zones +
        "Asia/Kolkata /etc/localtime\n"
        "\"$0\" --keeper-only --runtime-dir \"$1\" & keeper=$!\n"
        "trap 'kill $keeper' TERM\n"
        "while [ ! -e \"$2\" ]; do sleep 0.05; done\n"
        "ln -sfn " +
        zones +
        "Asia/Kathmandu /etc/localtime.new\n"
        "mv -T /etc/localtime.new /etc/localtime\n"
        "wait $keeper\n";
    const std::string flag = overlay.path() + "/switch";
    daemons_.push_back(std::make_unique<DaemonProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                                 kTools + "/linkmond", dirs_.runtimeDir(), flag},
        dirs_.runtimeDir() + "-localtime.log"));
    json s = waitFor([](const json& j) { return j.value("zoneOffsetSeconds", 0) == 19800; });
    ASSERT_EQ(s.value("zoneOffsetSeconds", 0), 19800) << logs();  // +05:30
    GroupInbox time(TIME_GROUP_NAME);
    ASSERT_TRUE(std::ofstream(flag).good());
    s = waitFor([](const json& j) { return j.value("zoneOffsetSeconds", 0) == 20700; });
    EXPECT_EQ(s.value("zoneOffsetSeconds", 0), 20700) << logs();  // +05:45
    EXPECT_EQ(time.waitFor(2),
              (std::vector<linkmond_test::GroupMessage>{{MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}}));
}

}  // namespace
