// The service's counts: their file text and the cap on itemised messages.
#include <gtest/gtest.h>

#include <string>

#include "platform/metrics.h"

namespace {

using platform::ServiceMetrics;

// The entries of both lists stand in the order the parser insists on, sorted by group and then by
// message or member, so the text made from this value can be read back. tableDifferences is 0 to
// show that a counter at zero still gets its line.
ServiceMetrics sample() {
    ServiceMetrics m;
    m.cycles = 12;
    m.scans = 12;
    m.scanErrors = 1;
    m.eventsIgnored = 7;
    m.tableReloads = 2;
    m.tableDifferences = 0;
    m.changeSourceFailures = 1;
    m.postsReached = 40;
    m.postsLost = 3;
    m.membersSkipped = 2;
    m.lastChangeUs = 1766550000123456;
    m.announced = {{"networkGroup", 0xB0002, 2}, {"networkGroup", 0xB0007, 5}, {"timeGroup", 0xB0001, 1}};
    m.memberLosses = {{"networkGroup", "m-00000000000000ab", 4242, 2}, {"networkGroup", "other", 0, 1}};
    return m;
}

TEST(Metrics, FileTextRoundTrips) {
    // Comparing the whole text fixes the order of the lines and the number formats: messages are
    // written in lower-case hex with 0x, so 0xB0002 becomes 0xb0002, while uids and counts stay
    // decimal.
    const std::string text = platform::formatMetrics(sample());
    EXPECT_EQ(text,
              "cycles 12\nscans 12\nscan_errors 1\nevents_ignored 7\ntable_reloads 2\ntable_differences 0\n"
              "change_source_failures 1\nposts_reached 40\nposts_lost 3\nmembers_skipped 2\n"
              "last_change_us 1766550000123456\n"
              "announced networkGroup 0xb0002 2\nannounced networkGroup 0xb0007 5\nannounced timeGroup 0xb0001 1\n"
              "member_lost networkGroup m-00000000000000ab 4242 2\nmember_lost networkGroup other 0 1\n");
    ServiceMetrics back;
    ASSERT_TRUE(platform::parseMetrics(text, &back));
    EXPECT_EQ(back, sample());
}

TEST(Metrics, ParserTakesNothingButWhatTheWriterWrites) {
    const std::string good = platform::formatMetrics(sample());
    // The line must occur in the good text: find() would otherwise return npos and erase() would
    // throw. "cycles 12" is the first line, so putting another cycles line in front of the
    // shortened text changes that line alone and keeps the order.
    auto without = [&](const std::string& line) {
        std::string t = good;
        t.erase(t.find(line), line.size());
        return t;
    };
    // The three range cases are each one past the largest value: 18446744073709551616 is 2^64, and
    // 0x100000000 and 4294967296 are both 2^32.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no final newline", good.substr(0, good.size() - 1)},
        {"a counter missing", without("scans 12\n")},
        {"last change missing", without("last_change_us 1766550000123456\n")},
        {"a counter twice", good + "cycles 1\n"},
        {"unknown name", good + "uptime 5\n"},
        {"negative counter", "cycles -1\n" + without("cycles 12\n")},
        {"counter beyond 64 bits", "cycles 18446744073709551616\n" + without("cycles 12\n")},
        {"trailing blank", "cycles 12 \n" + without("cycles 12\n")},
        {"empty line", good + "\n"},
        {"message beyond 32 bits", good + "announced timeGroup 0x100000000 1\n"},
        {"message without 0x", good + "announced timeGroup 12 1\n"},
        {"bad group name", good + "announced ../x 0xb0001 1\n"},
        {"entries out of order", good + "announced networkGroup 0xb0001 1\n"},
        {"entry twice", good + "announced timeGroup 0xb0001 1\n"},
        {"member loss of no member", good + "member_lost networkGroup ../x 0 1\n"},
        {"member loss with uid beyond 32 bits", good + "member_lost networkGroup other 4294967296 1\n"},
        {"member loss without a count", good + "member_lost networkGroup other 0\n"},
    };
    for (const auto& c : cases) {
        ServiceMetrics out;
        // No case contains 99, so a parser that stored values before it met the error would be
        // caught: it would leave another number here.
        out.cycles = 99;
        EXPECT_FALSE(platform::parseMetrics(c.text, &out)) << c.name;
        EXPECT_EQ(out.cycles, 99u) << c.name << ": a refused text leaves the output alone";
    }
}

// Any number an outside caller posts is counted, but only so many kinds are
// itemised: a caller posting random numbers cannot grow the file without end.
TEST(Metrics, AnnouncementsAreOrderedAndCapped) {
    // Four calls give three entries, since the repeated 0xB0007 raises the count of its entry to
    // 2. The calls come out of order, so the sorted result is the work of snapshot() or add().
    platform::AnnouncementCounts counts;
    counts.add("timeGroup", 0xB0001);
    counts.add("networkGroup", 0xB0007);
    counts.add("networkGroup", 0xB0002);
    counts.add("networkGroup", 0xB0007);
    std::vector<ServiceMetrics::Announced> entries = counts.snapshot();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (ServiceMetrics::Announced{"networkGroup", 0xB0002, 1}));
    EXPECT_EQ(entries[1], (ServiceMetrics::Announced{"networkGroup", 0xB0007, 2}));
    EXPECT_EQ(entries[2], (ServiceMetrics::Announced{"timeGroup", 0xB0001, 1}));

    // With the three kinds already held this offers 103 different ones, 0x1000 to 0x1063 being
    // new. The check below means something only while kMaxAnnouncedKinds is less than that.
    for (std::uint32_t n = 0; n < 100; ++n) counts.add("networkGroup", 0x1000 + n);
    ServiceMetrics m;
    m.announced = counts.snapshot();
    EXPECT_EQ(m.announced.size(), platform::kMaxAnnouncedKinds);
    ServiceMetrics back;
    EXPECT_TRUE(platform::parseMetrics(platform::formatMetrics(m), &back)) << "the writer's own file stays readable";
}

TEST(Metrics, PostsCountMembersReachedAndTheTimeOfTheLast) {
    // The counts belong to the process and other tests may have raised them, so only the
    // difference is checked.
    const ServiceMetrics before = platform::currentMetrics();
    platform::countAnnouncement("networkGroup", 0xB0002, 3);
    // A result of -1 stands for a post that found no group. Added up as a number it would give 3 -
    // 1 = 2 instead of 3.
    platform::countAnnouncement("networkGroup", 0xB0002, -1);
    const ServiceMetrics after = platform::currentMetrics();
    EXPECT_EQ(after.postsReached - before.postsReached, 3u) << "a post to no group reaches no one";
    EXPECT_GE(after.lastChangeUs, before.lastChangeUs);
    EXPECT_GT(after.lastChangeUs, 0);
}

}  // namespace
