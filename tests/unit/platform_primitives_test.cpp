/*
 * Checks three platform helpers: a lock that can tell whether the calling thread holds it, a
 * bounded formatter with a meaningful return value, and an abort that logs and then runs a
 * replaceable handler. The tests are independent, but the abort test swaps installed hooks and has
 * to put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/log.h"

namespace {

TEST(CriticalSection, ExcludesAndKnowsItsHolder) {
    chCriticalSection cs;
    EXPECT_EQ(cs.IsLockedByThisThread(), 0);
    ASSERT_NE(cs.Lock(), 0);
    EXPECT_NE(cs.IsLockedByThisThread(), 0);
    int seenByOther = -1;
    // Asked while this thread still holds the lock, so the answer must depend on the caller. The
    // join finishes before the result is read, and the initial -1 shows that the lambda really
    // ran.
    std::thread([&] { seenByOther = cs.IsLockedByThisThread(); }).join();
    EXPECT_EQ(seenByOther, 0);
    cs.Unlock();
    EXPECT_EQ(cs.IsLockedByThisThread(), 0);

    // A counter that only the holder touches must not lose increments.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // A wrong "yes" here would skip Lock and let increments race, so the final count
                // tests the query as well as the exclusion.
                if (!cs.IsLockedByThisThread()) cs.Lock();
                ++counter;
                cs.Unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

int format(char* buf, int size, const char* fmt, ...) LINKMOND_PRINTF(3, 4);
int format(char* buf, int size, const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    int n = chVsprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

TEST(Vsprintf, WritesAtMostSizeBytesIncludingTheNul) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // The full text "0a:ff" has five characters. Size 5 leaves room for four and the NUL, yet the
    // result is still the untruncated length.
    EXPECT_EQ(format(buf, 5, "%.2x%c%.2x", 10, ':', 255), 5);
    EXPECT_STREQ(buf, "0a:f");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(format(buf, 8, "%.2x%.2x", 0, 171), 4);
    EXPECT_STREQ(buf, "00ab");
    buf[0] = 'q';
    EXPECT_EQ(format(buf, 0, "%d", 12345), 5);  // nothing written
    EXPECT_EQ(buf[0], 'q');
}

TEST(Abort, LogsOneCriticalLineAndCallsTheHandler) {
    int lines = 0, calls = 0;
    auto previousObserver = platform::setLogObserver([&](int level, std::string_view, std::string_view) {
        if (level == 5) ++lines;
    });
    auto previousHandler = platform::setAbortHandler([&] { ++calls; });
    etlAbort();
    // Both hooks capture locals of this test by reference, so they must be gone before it returns.
    platform::setAbortHandler(std::move(previousHandler));
    platform::setLogObserver(std::move(previousObserver));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lines, 1);
}

TEST(AbortDeathTest, DefaultHandlerEndsTheProcess) { EXPECT_DEATH(etlAbort(), ""); }

}  // namespace
