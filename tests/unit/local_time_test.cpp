// Local time from the system clock and the record's two offsets; setting it
// goes through a fake clock setter and announces itself to "timeGroup".
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/messages.h"
#include "service/notify.h"
#include "state/shared_net_info.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"
#include "time/local_time.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;

constexpr std::int64_t kSecond = 1000000;

class LocalTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        info_ = getSharedNetInfo();
        ASSERT_NE(info_, nullptr);
        saved_ = *info_;
        previous_ = platform::setClockSetter([this](const chTime& t) {
            set_.push_back(t);
            return setterResult_;
        });
    }
    void TearDown() override {
        platform::setClockSetter(std::move(previous_));
        if (info_ != nullptr) *info_ = saved_;
    }
    void setOffsets(std::int32_t extra, std::int32_t zone) {
        info_->extraOffsetSeconds = extra;
        info_->zoneOffsetSeconds = zone;
    }

    linkmond_test::IsolatedDirs dirs_;
    SharedNetInfo* info_ = nullptr;
    SharedNetInfo saved_{};
    platform::ClockSetter previous_;
    std::vector<chTime> set_;
    bool setterResult_ = true;
};

struct OffsetCase {
    std::int32_t extra;
    std::int32_t zone;
    std::int64_t shiftSeconds;
};

const std::vector<OffsetCase> kOffsetCases = {
    {0, 28800, 28800},  // a new record: eight hours
    {0, 0, 0},
    {-3600, 0, -3600},
    {100, -30000, -29900},               // negative sum
    {2147483647, 1, -2147483647LL - 1},  // 32-bit addition wraps
};

TEST_F(LocalTimeTest, LocalTimeIsSystemTimePlusBothOffsetsReadAtEveryCall) {
    for (const auto& c : kOffsetCases) {
        SCOPED_TRACE(std::to_string(c.extra) + " + " + std::to_string(c.zone));
        setOffsets(c.extra, c.zone);  // takes effect at the very next call
        const chTime before = chTime::getSystemTime();
        const chTime local = local_time::timeGetLocalTime();
        const chTime after = chTime::getSystemTime();
        EXPECT_GE(local.microseconds(), before.microseconds() + c.shiftSeconds * kSecond);
        EXPECT_LE(local.microseconds(), after.microseconds() + c.shiftSeconds * kSecond);
    }
}

TEST_F(LocalTimeTest, SettingSetsTheClockToLocalTimeMinusTheOffsets) {
    const chTime local(2031, 3, 4, 5, 6, 7, 890);
    for (const auto& c : kOffsetCases) {
        SCOPED_TRACE(std::to_string(c.extra) + " + " + std::to_string(c.zone));
        set_.clear();
        setOffsets(c.extra, c.zone);
        EXPECT_TRUE(local_time::timeSetLocalTime(local));
        ASSERT_EQ(set_.size(), 1u);
        EXPECT_EQ(set_[0].microseconds(), local.microseconds() - c.shiftSeconds * kSecond);
    }
}

TEST_F(LocalTimeTest, SettingPostsTimeThenStatusChangedAndReturnsTheClocksResult) {
    GroupInbox time(TIME_GROUP_NAME);
    GroupInbox network(NETWORK_GROUP_NAME);
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "setter succeeds" : "setter fails");
        setterResult_ = accepted;
        const std::size_t already = time.received().size();
        EXPECT_EQ(local_time::timeSetLocalTime(chTime(2030, 1, 1, 0, 0, 0, 0)), accepted) << "the clock's result";
        // A sentinel behind them proves nothing else was posted in between.
        ASSERT_EQ(postTimeGroupMessage(0xE0F, 0, 0), 1);
        const auto got = time.waitFor(already + 3);
        ASSERT_EQ(got.size(), already + 3);
        EXPECT_EQ(std::vector<GroupMessage>(got.begin() + static_cast<std::ptrdiff_t>(already), got.end()),
                  (std::vector<GroupMessage>{{MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}, {0xE0F, 0, 0}}));
    }
    ASSERT_EQ(postNetworkGroupMessage(0xE0F, 0, 0), 1);
    EXPECT_EQ(network.waitFor(1), (std::vector<GroupMessage>{{0xE0F, 0, 0}})) << "time messages leaked to networkGroup";
}

// Another component may change the offsets while a reader runs: each reading
// uses the old or the new value of each offset, never a torn or stale one.
TEST_F(LocalTimeTest, OffsetsChangedByAnotherWriterMeanwhileGiveOldOrNewValues) {
    setOffsets(0, 28800);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            storeSharedField(info_->extraOffsetSeconds, i % 2 == 0 ? std::int32_t{-3600} : std::int32_t{0});
            storeSharedField(info_->zoneOffsetSeconds, i % 2 == 0 ? std::int32_t{0} : std::int32_t{28800});
        }
    });
    // Each offset is old or new: the sums that can be seen.
    const std::int64_t possible[] = {28800, -3600, 0, 28800 - 3600};
    for (int i = 0; i < 2000; ++i) {
        const chTime before = chTime::getSystemTime();
        const chTime local = local_time::timeGetLocalTime();
        const chTime after = chTime::getSystemTime();
        bool matched = false;
        for (std::int64_t shift : possible) {
            matched = matched || (local.microseconds() >= before.microseconds() + shift * kSecond &&
                                  local.microseconds() <= after.microseconds() + shift * kSecond);
        }
        ASSERT_TRUE(matched) << "local minus system: " << (local - before).microseconds() << " us";
    }
    stop = true;
    writer.join();
}

// Without a record (an unusable runtime directory), in a process that never
// had one: the offsets of a new record.
TEST(LocalTimeWithoutRecord, UsesTheOffsetsOfANewRecord) {
    linkmond_test::TempDir dir;
#if defined(_WIN32)
    // A scope too long for a kernel object name cannot be used.
    const std::string unusable(300, 'x');
#else
    const std::string unusable = dir.write("file", "x");  // not a directory
#endif
    linkmond_test::ScopedEnv env("LINKMOND_RUNTIME_DIR", unusable.c_str());
    linkmond_test::SpawnedProcess child({linkmond_test::helperPath("group_helper"), "local-offset"});
    ASSERT_TRUE(child.started());
    std::string line;
    ASSERT_TRUE(child.readLine(&line));
    EXPECT_EQ(line, "record none offset 28800");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
