// The Linux change source against the real kernel: rtnetlink notifications of
// a namespace of the test's own, and resolver files replaced the way tools
// replace them (write aside, rename over).
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/change_events.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/test_env.h"

namespace {

using namespace std::chrono_literals;
using platform::ChangeEvent;

class Events {
public:
    platform::ChangeSource::Sink sink() {
        return [this](ChangeEvent e) {
            std::lock_guard<std::mutex> lock(m_);
            seen_.push_back(e);
            cv_.notify_all();
        };
    }
    // Waits for a Changed after the first `from` events.
    bool changedAfter(std::size_t from, std::chrono::milliseconds bound = 15s) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, bound, [&] {
            for (std::size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i] == ChangeEvent::Changed) return true;
            }
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return seen_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ChangeEvent> seen_;
};

TEST(LinuxChangeSource, SeesAddressLinkAndResolverFileChanges) {
    std::string why;
    auto ns = linkmond_test::NetNamespace::create(&why);
    if (!ns) GTEST_SKIP() << "cannot make a network namespace here (" << why << ")";
    linkmond_test::TempDir dir;
    const std::string resolv = dir.write("resolv.conf", "nameserver 10.0.0.1\n");
    linkmond_test::ScopedEnv resolvEnv("LINKMOND_RESOLV_CONF", resolv.c_str());
    linkmond_test::ScopedEnv netifEnv("LINKMOND_RESOLVED_NETIF_DIR", "");

    Events events;
    std::unique_ptr<platform::ChangeSource> source = platform::makeOsChangeSource();
    {
        // The source's sockets belong to the namespace they are made in.
        linkmond_test::EnterNetns inside(ns->netns());
        ASSERT_TRUE(source->start(events.sink(), &why)) << why;
    }
    // Once the source has its first view of the links, it says so.
    ASSERT_TRUE(events.changedAfter(0)) << "the first view";
    std::size_t before = events.count();
    std::string out;
    ASSERT_TRUE(ns->ip({"link", "add", "lmva", "type", "veth", "peer", "name", "lmvb"}, &out)) << out;
    EXPECT_TRUE(events.changedAfter(before)) << "new links";

    before = events.count();
    ASSERT_TRUE(ns->ip({"addr", "add", "10.77.0.2/24", "dev", "lmva"}, &out)) << out;
    EXPECT_TRUE(events.changedAfter(before)) << "an IPv4 address";

    // Let the namespace's own trailing notifications pass first: until none
    // came for a while (bounded), however slowly the source drains them.
    before = events.count();
    for (int i = 0; i < 30 && events.changedAfter(before, 300ms); ++i) before = events.count();
    const std::string aside = dir.write("resolv.conf.new", "nameserver 10.0.0.2\n");
    EXPECT_FALSE(events.changedAfter(before, 300ms)) << "a file of another name in the directory is no change";
    ASSERT_EQ(rename(aside.c_str(), resolv.c_str()), 0);
    EXPECT_TRUE(events.changedAfter(before)) << "resolv.conf replaced by rename";

    before = events.count();
    dir.write("resolv.conf", "nameserver 10.0.0.3\n");
    EXPECT_TRUE(events.changedAfter(before)) << "resolv.conf rewritten in place";
}

}  // namespace
