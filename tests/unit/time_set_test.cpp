// linkmondctl time set, driven in-process through the clock setter and the
// clock-state seams: what it shows, when it refuses, what it sets and
// announces. The real clock is never touched.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base.h"
#include "platform/clock_state.h"
#include "service/messages.h"
#include "service/notify.h"
#include "state/shared_net_info.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/test_env.h"
#include "tools/common/time_set.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;
using platform::ClockSync;

// A text that does not parse marks the test as failed without stopping it, and the
// default-constructed time comes back. The text is taken as it stands, with no offset applied.
chTime at(const char* text) {
    chTime t;
    EXPECT_TRUE(chTime::parse(text, &t)) << text;
    return t;
}

// Both seams are replaced by lambdas that read this object's members when called, so a case steers
// the command by assigning sync_ and setterAccepts_ and reads the outcome from set_. The lambdas
// hold this, so TearDown has to take them out before the fixture is destroyed.
class TimeSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        info_ = getSharedNetInfo();
        ASSERT_NE(info_, nullptr);
        // Copied before the offsets change, so that TearDown can put the whole record back.
        saved_ = *info_;
        // Opposite signs and unequal sizes make a mix-up visible: the sum is 3000 s, and leaving
        // out the second offset would turn 04:05:06 into 03:05:06 instead of 03:15:06.
        info_->zoneOffsetSeconds = 3600;
        info_->extraOffsetSeconds = -600;
        // Records the time before giving its verdict, so a refused attempt also ends up in set_.
        previousSetter_ = platform::setClockSetter([this](const chTime& t) {
            set_.push_back(t);
            return setterAccepts_;
        });
        previousProbe_ = platform::setClockSyncProbe([this] { return sync_; });
    }
    void TearDown() override {
        platform::setClockSetter(std::move(previousSetter_));
        platform::setClockSyncProbe(std::move(previousProbe_));
        // A null record ends SetUp at its assertion, yet TearDown still runs.
        if (info_ != nullptr) *info_ = saved_;
    }

    linkmond_test::IsolatedDirs dirs_;
    SharedNetInfo* info_ = nullptr;
    SharedNetInfo saved_{};
    platform::ClockSetter previousSetter_;
    platform::ClockSyncProbe previousProbe_;
    std::vector<chTime> set_;
    bool setterAccepts_ = true;
    ClockSync sync_ = ClockSync::Unsynchronised;
};

// In a process of its own: the record it finds must be the one this case's
// runtime directory holds, not one an earlier case mapped.
TEST_F(TimeSetTest, ShowsTheUtcTimeFirstAndRefusesASynchronisedClockUnlessForced) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    struct Case {
        const char* what;
        // The values after the text are, in order, UTC input, dry run and force.
        tools::TimeSetRequest request;
        ClockSync sync;
        bool setterAccepts;
        int status;
        std::optional<const char*> setTo;  // UTC, when the clock is set
        // True also when the setter refuses: that case still expects both messages.
        bool announced;
        const char* saysOnError;
    };
    // Local 04:05:06 with offsets +3600 and -600 is 03:15:06 UTC.
    const std::vector<Case> cases = {
        {"an unsynchronised clock",
         {"2031-02-03 04:05:06"},
         ClockSync::Unsynchronised,
         true,
         0,
         "2031-02-03 03:15:06.000",
         true,
         ""},
        {"no state known (Windows)",
         {"2031-02-03 04:05:06"},
         ClockSync::Unknown,
         true,
         0,
         "2031-02-03 03:15:06.000",
         true,
         ""},
        {"a synchronised clock",
         {"2031-02-03 04:05:06"},
         ClockSync::Synchronised,
         true,
         1,
         std::nullopt,
         false,
         "--force"},
        {"a synchronised clock, forced",
         {"2031-02-03 04:05:06", false, false, true},
         ClockSync::Synchronised,
         true,
         0,
         "2031-02-03 03:15:06.000",
         true,
         ""},
        {"a dry run",
         {"2031-02-03 04:05:06", false, true, true},
         ClockSync::Unsynchronised,
         true,
         0,
         std::nullopt,
         false,
         ""},
        {"UTC given",
         {"2031-02-03 04:05:06", true},
         ClockSync::Unsynchronised,
         true,
         0,
         "2031-02-03 04:05:06.000",
         true,
         ""},
        {"the system refuses",
         {"2031-02-03 04:05:06"},
         ClockSync::Unsynchronised,
         false,
         1,
         "2031-02-03 03:15:06.000",
         true,
         "refused"},
        {"no time", {"tomorrow"}, ClockSync::Unsynchronised, true, 2, std::nullopt, false, "is not a time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GroupInbox time(TIME_GROUP_NAME);
        sync_ = c.sync;
        setterAccepts_ = c.setterAccepts;
        // The cases share one fixture object, so the previous case's entry has to go.
        set_.clear();
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(tools::runTimeSet(c.request, out, err), c.status) << err.str();
        if (c.setTo) {
            ASSERT_EQ(set_.size(), 1u);
            EXPECT_EQ(set_[0], at(*c.setTo));
        } else {
            // set_[0] is evaluated only when the check fails, and then there is an element to
            // read.
            EXPECT_TRUE(set_.empty()) << set_[0].toString();
        }
        // Status 2 means the text gave no time to show. Refusals and the dry run still have to
        // print it.
        if (c.status != 2) {
            const std::string shown = out.str();
            // rfind with start position 0 can match only at the beginning, so this asks for a
            // prefix.
            EXPECT_EQ(
                shown.rfind(std::string("system time to set: ") +
                                (c.request.utc ? "2031-02-03 04:05:06.000" : "2031-02-03 03:15:06.000") + " UTC\n",
                            0),
                0u)
                << shown;
            EXPECT_NE(shown.find("(zone offset +3600 s, extra offset -600 s)"), std::string::npos) << shown;
        }
        EXPECT_NE(err.str().find(c.saysOnError), std::string::npos) << err.str();
        ASSERT_EQ(postTimeGroupMessage(0xE0F, 0, 0), 1);  // sentinel
        // The sentinel is posted last, so an unwanted announcement would sit ahead of it and break
        // the comparison. Silence is shown this way without waiting out a timeout.
        const std::vector<GroupMessage> heard = time.waitFor(c.announced ? 3 : 1);
        const std::vector<GroupMessage> announced = {
            {MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}, {0xE0F, 0, 0}};
        const std::vector<GroupMessage> silent = {{0xE0F, 0, 0}};
        EXPECT_EQ(heard, c.announced ? announced : silent);
    }
}

}  // namespace
