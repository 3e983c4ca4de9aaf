// The adapter table kept from notifications against the real kernel, in a
// network namespace of the test's own: after random link and address churn it
// shows what a fresh dump shows and the scan makes the same records of it; and
// after its socket overflowed it is right again.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter_info.h"
#include "platform/change_events.h"
#include "platform/common/os_adapters.h"
#include "platform/iphlpapi.h"
#include "platform/linux/kept_table.h"
#include "platform/linux/netlink_adapters.h"
#include "platform/linux/notification_drain.h"
#include "tests/fakes/adapter_list_access.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/private_netns.h"
#include "tests/fakes/test_env.h"

namespace {

using namespace std::chrono_literals;
using linkmond_test::EnterNetns;
using linkmond_test::PrivateNetns;
using platform::ChangeEvent;

// What the sink heard; the sink can be held shut, which stops the source's
// thread from reading its socket.
class Heard {
public:
    platform::ChangeSource::Sink sink() {
        return [this](ChangeEvent e) {
            std::unique_lock<std::mutex> lock(m_);
            events_.push_back(e);
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
        };
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(m_);
        held_ = on;
        cv_.notify_all();
    }
    // True once an event came after the first `from` while the sink is held.
    bool stuckAfter(std::size_t from, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, bound, [&] { return events_.size() > from; });
    }
    bool sawAfter(std::size_t from, ChangeEvent e, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, bound, [&] {
            return std::find(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())),
                             events_.end(), e) != events_.end();
        });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return events_.size();
    }
    // Until no event came for a while (bounded).
    void waitQuiet() {
        for (int i = 0; i < 50; ++i) {
            const std::size_t before = count();
            std::this_thread::sleep_for(300ms);
            if (count() == before) return;
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ChangeEvent> events_;  // guarded by m_
    bool held_ = false;                // guarded by m_
};

std::string describe(const std::vector<platform::AdapterDescription>& adapters) {
    std::ostringstream out;
    for (const auto& a : adapters) {
        const std::string friendly(a.friendlyName.begin(), a.friendlyName.end());
        out << a.index << " " << a.name << " (" << friendly << ") type " << a.ifType << " oper " << a.operStatus
            << " dns " << a.dnsServers.size() << " hw";
        for (auto b : a.physicalAddress) out << " " << static_cast<int>(b);
        for (const auto& u : a.unicast) {
            char buf[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, u.bytes.data(), buf, sizeof buf);
            out << " " << buf << "/" << static_cast<int>(u.prefixLength);
        }
        out << "\n";
    }
    return out.str();
}

class KeptAdapterTable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!PrivateNetns::available(&why)) GTEST_SKIP() << "no network namespace for this test: " << why;
        ns_ = std::make_unique<PrivateNetns>();
        resolv_ = dir_.write("resolv.conf", "nameserver 10.77.0.53\n");
        resolvEnv_ = std::make_unique<linkmond_test::ScopedEnv>("LINKMOND_RESOLV_CONF", resolv_.c_str());
        netifEnv_ = std::make_unique<linkmond_test::ScopedEnv>("LINKMOND_RESOLVED_NETIF_DIR", "");
        enter_ = std::make_unique<EnterNetns>(*ns_);
    }
    void TearDown() override {
        source_.reset();
        enter_.reset();
        ns_.reset();
    }

    void start(int receiveBuffer) {
        source_ = platform::nl::makeLinuxChangeSource(receiveBuffer);
        source_->setCount([this](platform::SourceCount what, std::uint64_t times) {
            if (what == platform::SourceCount::TableReload) reloads_.fetch_add(times);
        });
        std::string why;
        ASSERT_TRUE(source_->start(heard_.sink(), &why)) << why;
        for (int i = 0; i < 300 && !table(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(table()) << "the table was never loaded";
    }
    std::shared_ptr<platform::nl::KeptAdapterTable> table() {
        auto t = platform::nl::tableForView(platform::osAdapterView());
        return t && t->loaded() ? t : nullptr;
    }
    static std::vector<platform::AdapterDescription> freshDump() {
        platform::nl::Snapshot snapshot;
        EXPECT_EQ(platform::nl::fetchSnapshot(true, AF_INET, snapshot), NO_ERROR);
        return platform::nl::interpretAdapters(snapshot, platform::nl::readResolverConfig(), AF_INET);
    }
    // Both views once the notifications have stopped; a notification still
    // on its way gets a few more quiet periods.
    void expectSameAsAFreshDump(const std::string& when) {
        std::vector<platform::AdapterDescription> kept;
        std::vector<platform::AdapterDescription> fresh;
        for (int attempt = 0; attempt < 3; ++attempt) {
            heard_.waitQuiet();
            auto t = table();
            ASSERT_TRUE(t) << when << ": the table was withdrawn";
            kept = t->adapters();
            fresh = freshDump();
            if (kept == fresh) break;
        }
        EXPECT_EQ(describe(kept), describe(fresh)) << when;
        EXPECT_TRUE(kept == fresh) << when << ": address details differ";
    }
    // Runs the batch to its end, going on past commands that fail (an
    // address already there, a link already gone), and keeps ip's complaints
    // about them out of the test's output.
    int ip(const std::string& batch) {
        const std::string file = dir_.write("batch", batch);
        std::string said;
        return linkmond_test::runCommand({"ip", "-force", "-batch", file}, &said, ns_.get());
    }

    linkmond_test::TempDir dir_;
    std::string resolv_;
    std::unique_ptr<PrivateNetns> ns_;
    std::unique_ptr<linkmond_test::ScopedEnv> resolvEnv_;
    std::unique_ptr<linkmond_test::ScopedEnv> netifEnv_;
    std::unique_ptr<EnterNetns> enter_;
    Heard heard_;
    std::atomic<std::uint64_t> reloads_{0};  // the source's full dumps to recover its table
    std::unique_ptr<platform::ChangeSource> source_;
};

TEST_F(KeptAdapterTable, AfterRandomChurnItShowsWhatAFreshDumpShows) {
    // Promoted secondaries move in the kernel's list: the hardest order.
    ASSERT_EQ(ns_->run({"sysctl", "-qw", "net.ipv4.conf.all.promote_secondaries=1",
                        "net.ipv4.conf.default.promote_secondaries=1"}),
              0);
    constexpr int kPairs = 4;
    std::string setup;
    for (int p = 0; p < kPairs; ++p) {
        setup += "link add ka" + std::to_string(p) + " type veth peer name kb" + std::to_string(p) + "\n";
        setup += "link set ka" + std::to_string(p) + " up\nlink set kb" + std::to_string(p) + " up\n";
    }
    ASSERT_EQ(ip(setup), 0);
    start(4 * 1024 * 1024);

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto link = [&] { return std::string(pick(2) == 0 ? "ka" : "kb") + std::to_string(pick(kPairs)); };
    // Few subnets and hosts, so that secondaries, repeats and removals of
    // addresses that are there happen often.
    const auto address = [&] {
        const int prefixes[] = {24, 24, 16, 32};
        return "10.9." + std::to_string(pick(3)) + "." + std::to_string(1 + pick(6)) + "/" +
               std::to_string(prefixes[pick(4)]);
    };
    for (int round = 0; round < 12; ++round) {
        std::string batch;
        for (int op = 0; op < 25; ++op) {
            const std::string l = link();
            // No alias changes: the kernel tells nobody of them.
            switch (pick(7)) {
            case 0:
            case 1:
            case 2: batch += "addr add " + address() + " dev " + l + "\n"; break;
            case 3:
            case 4: batch += "addr del " + address() + " dev " + l + "\n"; break;
            case 5: batch += "link set " + l + (pick(2) == 0 ? " down\n" : " up\n"); break;
            case 6: {
                const std::string p = std::to_string(pick(kPairs));
                if (pick(2) == 0) {
                    batch += "link del ka" + p + "\n";
                } else {
                    batch += "link add ka" + p + " type veth peer name kb" + p + "\nlink set ka" + p +
                             " up\nlink set kb" + p + " up\n";
                }
                break;
            }
            }
        }
        ip(batch);  // some commands fail (an address already there): -force goes on
        expectSameAsAFreshDump("round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", after:\n" +
                               batch);
        if (HasFailure()) break;
    }

    // The records the scan makes of the kept table, and of a fresh dump once
    // the table is gone.
    NetworkAdapterList fromTable;
    fromTable.scanAdapters();
    source_.reset();
    ASSERT_FALSE(table());
    NetworkAdapterList fromDump;
    fromDump.scanAdapters();
    const auto a = NetworkAdapterListTestAccess::records(fromTable);
    const auto b = NetworkAdapterListTestAccess::records(fromDump);
    ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        EXPECT_EQ(i->name, j->name);
        EXPECT_EQ(i->mac, j->mac);
        EXPECT_EQ(i->ip.toString(), j->ip.toString());
        EXPECT_EQ(i->dnsServers, j->dnsServers);
        EXPECT_EQ(i->isVirtual, j->isVirtual);
    }
}

TEST_F(KeptAdapterTable, IsRightAgainAfterItsSocketOverflowed) {
    ASSERT_EQ(ip("link add oa type veth peer name ob\nlink set oa up\nlink set ob up\n"
                 "addr add 10.60.0.1/24 dev oa\n"),
              0);
    // The smallest socket the kernel gives: a few notifications fill it.
    start(1);
    heard_.waitQuiet();
    const std::uint64_t reloadsBefore = reloads_.load();

    // Hold the source's thread in its sink, then flood.
    heard_.hold(true);
    const std::size_t before = heard_.count();
    ASSERT_EQ(ip("addr add 10.62.0.2/24 dev oa\n"), 0);
    ASSERT_TRUE(heard_.stuckAfter(before, 15s)) << "the change was not heard";
    std::string flood;
    for (int i = 0; i < 400; ++i) {
        flood += "addr add 10.61." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "/32 dev oa\n";
    }
    flood += "addr del 10.60.0.1/24 dev oa\n";
    ASSERT_EQ(ip(flood), 0);
    const std::size_t held = heard_.count();
    heard_.hold(false);

    EXPECT_TRUE(heard_.sawAfter(held, ChangeEvent::Lost, 15s)) << "an overflow means: look at once";
    EXPECT_GT(reloads_.load(), reloadsBefore) << "the table was dumped again";
    expectSameAsAFreshDump("after the overflow");
    const auto t = table();
    ASSERT_TRUE(t);
    std::size_t addresses = 0;
    for (const auto& a : t->adapters()) addresses += a.name == "oa" ? a.unicast.size() : 0;
    EXPECT_EQ(addresses, 401u) << "every address of the flood but the removed one, and the one before it";
}

}  // namespace
