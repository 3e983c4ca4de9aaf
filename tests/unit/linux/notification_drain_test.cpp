// Reading the change notification socket dry: what each run of outcomes
// tells the trigger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/notification_drain.h"

namespace {

using platform::ChangeEvent;
using platform::nl::ReceiveOutcome;
using O = ReceiveOutcome;

// Plays each scripted run of outcomes into the drain through a callback, then compares the events
// it emitted, in order, and its return value.
TEST(NotificationDrain, LostNotificationsAreReportedAtOnceAndChangesOnce) {
    struct Case {
        const char* what;
        std::vector<O> outcomes;
        std::vector<ChangeEvent> events;
        // False just for the runs that end in Failed; an overrun leaves the socket usable.
        bool usable;
    };
    // Data cannot be reported the moment it is read: Data, Overrun, Empty must give Lost alone,
    // while Overrun, Data, Empty gives Lost and then Changed.
    const std::vector<Case> cases = {
        {"nothing to read", {O::Empty}, {}, true},
        {"a burst is one change", {O::Data, O::Data, O::Interrupted, O::Data, O::Empty}, {ChangeEvent::Changed}, true},
        {"datagrams that change nothing wake nothing", {O::Unchanged, O::Unchanged, O::Empty}, {}, true},
        {"one change among them is enough",
         {O::Unchanged, O::Data, O::Unchanged, O::Empty},
         {ChangeEvent::Changed},
         true},
        {"an overrun alone", {O::Overrun, O::Empty}, {ChangeEvent::Lost}, true},
        {"data before an overrun is covered by it", {O::Data, O::Overrun, O::Empty}, {ChangeEvent::Lost}, true},
        {"data after an overrun is a change of its own",
         {O::Overrun, O::Data, O::Empty},
         {ChangeEvent::Lost, ChangeEvent::Changed},
         true},
        {"a failed socket still reports what it read", {O::Data, O::Failed}, {ChangeEvent::Changed}, false},
        {"a failed socket", {O::Failed}, {}, false},
    };
    for (const Case& c : cases) {
        std::size_t next = 0;
        std::vector<ChangeEvent> events;
        // Past the end of the script the callback returns Failed and leaves next alone, so reading
        // too far never indexes outside the vector.
        const bool usable =
            platform::nl::drainNotifications([&] { return next < c.outcomes.size() ? c.outcomes[next++] : O::Failed; },
                                             [&](ChangeEvent e) { events.push_back(e); });
        EXPECT_EQ(events, c.events) << c.what;
        EXPECT_EQ(usable, c.usable) << c.what;
        // Catches a drain that stops early; one that reads on after Empty meets Failed instead,
        // which the usable check would show.
        EXPECT_EQ(next, c.outcomes.size()) << c.what << ": reads until empty or failed";
    }
}

}  // namespace
