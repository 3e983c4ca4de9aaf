// The daemon's limit on how many group messages it logs: a few per kind and
// sender in each window, the rest summed up once the window is over.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tools/linkmond/message_log_limit.h"

namespace {

using tools::MessageLogLimit;
using Summary = MessageLogLimit::Summary;
using namespace std::chrono_literals;

TEST(MessageLogLimit, LogsTheFirstOfEachWindowAndSumsUpTheRestOnceItIsOver) {
    MessageLogLimit limit(2, 1s);
    const MessageLogLimit::Clock::time_point t0{};
    std::vector<bool> admitted;
    for (int i = 0; i < 5; ++i) admitted.push_back(limit.admit(7, 4242, t0 + 100ms * i));
    EXPECT_EQ(admitted, (std::vector<bool>{true, true, false, false, false}));
    // Another sender and another kind have windows of their own.
    EXPECT_TRUE(limit.admit(7, 0, t0 + 500ms));
    EXPECT_TRUE(limit.admit(8, 4242, t0 + 500ms));

    EXPECT_EQ(limit.due(t0 + 999ms), std::vector<Summary>{}) << "summed up before its window was over";
    EXPECT_EQ(limit.due(t0 + 1s), (std::vector<Summary>{{7, 4242, 3}}))
        << "only the window that left something out is summed up";
    EXPECT_EQ(limit.due(t0 + 2s), std::vector<Summary>{}) << "a window is summed up twice";

    // A new window after the old one was summed up, and one that opens with
    // a message that comes after the old one ended, before due() was asked.
    EXPECT_TRUE(limit.admit(7, 4242, t0 + 2s));
    EXPECT_TRUE(limit.admit(7, 4242, t0 + 2s));
    EXPECT_FALSE(limit.admit(7, 4242, t0 + 2s));
    EXPECT_TRUE(limit.admit(7, 4242, t0 + 3s)) << "a window that is over still holds its count";
    EXPECT_EQ(limit.due(t0 + 3s), (std::vector<Summary>{{7, 4242, 1}})) << "the replaced window's count is lost";
}

}  // namespace
