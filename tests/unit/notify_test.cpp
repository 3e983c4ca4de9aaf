// Posting to "networkGroup" and "timeGroup" through the module's two posting
// functions, each with its own process-wide snapshot.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/messages.h"
#include "service/notify.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;

struct Poster {
    const char* group;
    int (*post)(std::uint32_t, std::uint32_t, std::int32_t);
};

class NotifyTest : public ::testing::TestWithParam<Poster> {
protected:
    linkmond_test::IsolatedDirs dirs_;
};

TEST_P(NotifyTest, PostsWithoutGroupThenReachesEachNewGroup) {
    const Poster p = GetParam();
    // No group: the open fails, the post runs anyway and its result comes back.
    EXPECT_EQ(p.post(0xB0002, 0, 0), -1);
    EXPECT_EQ(p.post(0xB0002, 0, 0), -1);

    auto first = std::make_unique<GroupInbox>(p.group);
    EXPECT_EQ(p.post(0x12345678, 0xFFFFFFFFu, -2147483647 - 1), 1);  // any number, any parameters
    EXPECT_EQ(p.post(0xB0003, 7, -7), 1);
    EXPECT_EQ(first->waitFor(2),
              (std::vector<GroupMessage>{{0x12345678, 0xFFFFFFFFu, -2147483647 - 1}, {0xB0003, 7, -7}}));

    first.reset();  // the group ends
    EXPECT_EQ(p.post(1, 0, 0), -1);
    GroupInbox second(p.group);  // and is created again
    EXPECT_EQ(p.post(2, 0, 0), 1);
    EXPECT_EQ(second.waitFor(1), (std::vector<GroupMessage>{{2, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(BothGroups, NotifyTest,
                         ::testing::Values(Poster{"networkGroup", &postNetworkGroupMessage},
                                           Poster{"timeGroup", &postTimeGroupMessage}),
                         [](const ::testing::TestParamInfo<Poster>& param) { return std::string(param.param.group); });

TEST(NotifyGroups, SameNumberGoesToTheGroupOfTheFunctionOnly) {
    linkmond_test::IsolatedDirs dirs;
    GroupInbox network(NETWORK_GROUP_NAME);
    GroupInbox time(TIME_GROUP_NAME);
    EXPECT_EQ(postNetworkGroupMessage(MSG_STATUS_CHANGED, 1, 0), 1);
    EXPECT_EQ(postTimeGroupMessage(MSG_STATUS_CHANGED, 2, 0), 1);
    EXPECT_EQ(postNetworkGroupMessage(0xDEAD, 3, 0), 1);  // sentinel: everything before it has arrived
    EXPECT_EQ(postTimeGroupMessage(0xDEAD, 4, 0), 1);
    EXPECT_EQ(network.waitFor(2), (std::vector<GroupMessage>{{MSG_STATUS_CHANGED, 1, 0}, {0xDEAD, 3, 0}}));
    EXPECT_EQ(time.waitFor(2), (std::vector<GroupMessage>{{MSG_STATUS_CHANGED, 2, 0}, {0xDEAD, 4, 0}}));
}

// In a fresh process (a static snapshot is built once per process), many
// threads make their first posts at the same moment: one snapshot per
// function, two in all.
TEST(NotifyGroups, ManyThreadsFirstPostsBuildOneSnapshotPerFunction) {
    linkmond_test::IsolatedDirs dirs;
    linkmond_test::SpawnedProcess child({linkmond_test::helperPath("group_helper"), "first-post-race", "32"});
    ASSERT_TRUE(child.started());
    std::string line;
    ASSERT_TRUE(child.readLine(&line));
    EXPECT_EQ(line, "constructed 2");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
