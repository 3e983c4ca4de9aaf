// Thread groups across processes: members in helper processes that are
// stopped, killed or impersonated by another user.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime.h"
#include "host/thread_group.h"
#include "service/messages.h"
#include "service/notify.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/group_limits.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;
using linkmond_test::SpawnedProcess;

std::string groupDir(const std::string& group) { return platform::runtimeDirectory() + "/groups/" + group; }

// A directory that cannot be opened sets ec and counts as 0, so 0 means empty or absent. Callers
// that must tell these apart check for existence separately.
std::size_t entryCount(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A member process of the given groups.
std::unique_ptr<SpawnedProcess> startMember(const std::vector<std::string>& groups) {
    std::vector<std::string> argv{linkmond_test::helperPath("group_helper"), "member"};
    argv.insert(argv.end(), groups.begin(), groups.end());
    auto p = std::make_unique<SpawnedProcess>(argv);
    std::string line;
    // Waiting for "ready" means the member has joined, so a post made after this returns can count
    // on reaching it. The function returns a value, which rules out ASSERT here; callers must
    // check for null themselves.
    if (!p->started() || !p->readLine(&line) || line != "ready") {
        ADD_FAILURE() << "member did not start: " << line;
        return nullptr;
    }
    return p;
}

// Reads the helper's line of group, message in hex, then wParam and lParam in decimal: "timeGroup
// b0001 0 0" gives message 0xB0001 with both parameters 0. The fields of a line that is cut short
// stay zero.
GroupMessage parse(const std::string& line, std::string* group) {
    std::istringstream in(line);
    GroupMessage m{};
    in >> *group >> std::hex >> m.message >> std::dec >> m.wParam >> m.lParam;
    return m;
}

class GroupsAcrossProcesses : public ::testing::Test {
protected:
    // Constructed before the test body and destroyed after its locals, so the directories outlive
    // the member processes and inboxes that a test creates.
    linkmond_test::IsolatedDirs dirs_;
};

TEST_F(GroupsAcrossProcesses, MembersInOtherProcessesReceiveInPostingOrder) {
    auto a = startMember({NETWORK_GROUP_NAME, TIME_GROUP_NAME});
    auto b = startMember({NETWORK_GROUP_NAME});
    ASSERT_TRUE(a && b);
    // Only the first member joined the time group, hence 1, while the network posts below reach 2.
    ASSERT_EQ(postTimeGroupMessage(MSG_TIME_CHANGED, 0, 0), 1);
    std::string line;
    std::string group;
    ASSERT_TRUE(a->readLine(&line));
    EXPECT_EQ(line, "timeGroup b0001 0 0");

    // In bursts well below what one connection buffers (a few hundred), read
    // after each burst, so that a loaded machine loses nothing.
    constexpr int kBursts = 10;
    constexpr int kBurst = 50;
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int k = 0; k < kBurst; ++k) {
            // The running number is carried in all three fields, so a lost, swapped or damaged
            // message shows: burst 3, k 7 gives i = 157, sent as message 0xB009D, wParam 157 and
            // lParam -157.
            const int i = burst * kBurst + k;
            ASSERT_EQ(
                postNetworkGroupMessage(0xB0000 + static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), -i), 2);
        }
        for (auto* member : {a.get(), b.get()}) {
            for (int k = 0; k < kBurst; ++k) {
                const int i = burst * kBurst + k;
                ASSERT_TRUE(member->readLine(&line)) << "message " << i;
                ASSERT_EQ(parse(line, &group),
                          (GroupMessage{0xB0000 + static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), -i}));
                ASSERT_EQ(group, NETWORK_GROUP_NAME);
            }
        }
    }
}

TEST_F(GroupsAcrossProcesses, StoppedMemberNeitherBlocksThePosterNorCostsOthersAMessage) {
    const auto shortQueues = linkmond_test::shortMemberQueues();
    auto stopped = startMember({"stalled"});
    auto live = startMember({"stalled"});
    ASSERT_TRUE(stopped && live);
    stopped->signal(SIGSTOP);
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("stalled"), 1);
    // The counters keep adding up over the process, so the test compares against this starting
    // point.
    const auto before = platform::threadGroupCounters();

    // Far more than a stopped member's queue holds; the live one is read
    // after each post, so its queue never fills.
    constexpr std::uint32_t kPosts = 2000;
    std::string line;
    std::string group;
    // Starts at the most a post can reach. It falls to 1 once the stopped member's queue is full,
    // and would fall to 0 if a post missed the live member as well.
    int fewest = 2;
    for (std::uint32_t i = 0; i < kPosts; ++i) {
        fewest = std::min(fewest, snap.PostGroupMessage(7, i, 0));
        ASSERT_TRUE(live->readLine(&line)) << "live member lost message " << i;
        ASSERT_EQ(parse(line, &group).wParam, i);
    }
    EXPECT_EQ(fewest, 1);
    const std::uint64_t lost = platform::threadGroupCounters().lostFullQueue - before.lostFullQueue;
    EXPECT_GT(lost, 0u);

    // Resumed, it has what fitted in its queue, in order, then the new ones.
    stopped->signal(SIGCONT);
    // Its queue drains as it runs again; until then a sentinel may be lost.
    bool bothReached = false;
    // Each sentinel also goes to the live member, so it is read there every time to keep that
    // queue empty. The wait is limited to about 10 seconds (1000 rounds of 10 ms). Sentinels lost
    // here do not disturb the sum below, because lost was computed before the first of them.
    for (int i = 0; i < 1000 && !bothReached; ++i) {
        bothReached = snap.PostGroupMessage(8, 0, 0) == 2;
        ASSERT_TRUE(live->readLine(&line));
        if (!bothReached) usleep(10000);
    }
    ASSERT_TRUE(bothReached);
    std::uint32_t got = 0;
    // Signed and wider than wParam, so that -1 can stand before the first message, whose wParam is
    // 0. Numbers must rise but may have gaps, since posts were lost while the queue was full.
    std::int64_t last = -1;
    for (;;) {
        ASSERT_TRUE(stopped->readLine(&line)) << "after " << got << " messages";
        const GroupMessage m = parse(line, &group);
        if (m.message == 8) break;
        EXPECT_GT(static_cast<std::int64_t>(m.wParam), last);
        last = m.wParam;
        ++got;
    }
    // Each post was either delivered or counted as lost, never both and never neither: 300
    // received would require exactly 1700 counted.
    EXPECT_EQ(got + lost, kPosts);
}

TEST_F(GroupsAcrossProcesses, KilledMembersAreRemovedAndTheGroupEndsWithTheLast) {
    auto first = startMember({"fragile"});
    auto second = startMember({"fragile"});
    ASSERT_TRUE(first && second);
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("fragile"), 1);
    ASSERT_EQ(snap.PostGroupMessage(1, 0, 0), 2);

    first->signal(SIGKILL);
    // Waits until the process is really gone; right after the signal its socket could still be
    // open and the post could still count it.
    first->wait();
    EXPECT_EQ(snap.PostGroupMessage(2, 0, 0), 1);
    EXPECT_EQ(entryCount(groupDir("fragile")), 1u) << "the dead member's socket stayed";
    std::string line;
    std::string group;
    // The first read takes message 1, which was posted while both members lived; the second must
    // be message 2.
    ASSERT_TRUE(second->readLine(&line));
    ASSERT_TRUE(second->readLine(&line));
    EXPECT_EQ(parse(line, &group).message, 2u);

    second->signal(SIGKILL);
    second->wait();
    // 0 means the group was there but no live member was reached, and this post clears it away.
    // The next one finds no group at all and returns -1.
    EXPECT_EQ(snap.PostGroupMessage(3, 0, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(groupDir("fragile")));
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0);
    EXPECT_EQ(snap.PostGroupMessage(4, 0, 0), -1);

    // A new group of that name is reached by the module's next post.
    auto third = startMember({NETWORK_GROUP_NAME});
    ASSERT_TRUE(third);
    third->signal(SIGKILL);
    third->wait();
    EXPECT_EQ(postNetworkGroupMessage(5, 0, 0), 0);  // found dead, removed
    auto fourth = startMember({NETWORK_GROUP_NAME});
    ASSERT_TRUE(fourth);
    EXPECT_EQ(postNetworkGroupMessage(6, 0, 0), 1);
    ASSERT_TRUE(fourth->readLine(&line));
    EXPECT_EQ(parse(line, &group), (GroupMessage{6, 0, 0}));
}

TEST_F(GroupsAcrossProcesses, LeavingMembersEndTheGroup) {
    auto member = startMember({"tidy"});
    ASSERT_TRUE(member);
    EXPECT_TRUE(std::filesystem::exists(groupDir("tidy")));
    // End of input asks the helper to leave in an orderly way. Unlike a killed member, it takes
    // its group directory with it, with no post needed to discover that it is gone.
    member->closeStdin();
    std::string line;
    ASSERT_TRUE(member->readLine(&line));
    EXPECT_EQ(line, "left");
    EXPECT_EQ(member->wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(groupDir("tidy")));
}

// The library as a host loads it: its exports post through its own copy of
// the framework, which reaches members of the test's copy like any process.
TEST_F(GroupsAcrossProcesses, LoadedLibraryExportsPostToBothGroups) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, and RTLD_NOW makes an
    // unresolved symbol fail here rather than at the first call.
    void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using PostFn = int (*)(std::uint32_t, std::uint32_t, std::int32_t);
    // The cast is unchecked, so PostFn must be kept in step with the signatures of the exports.
    auto postNetwork = reinterpret_cast<PostFn>(dlsym(lib, "PostNetworkGroupMessage"));
    auto postTime = reinterpret_cast<PostFn>(dlsym(lib, "PostTimeGroupMessage"));
    ASSERT_TRUE(postNetwork && postTime);

    EXPECT_EQ(postNetwork(MSG_NETWORK_UP, 0, 0), -1) << "no group yet";
    EXPECT_EQ(postTime(MSG_TIME_CHANGED, 0, 0), -1) << "no group yet";
    GroupInbox network(NETWORK_GROUP_NAME);
    GroupInbox time(TIME_GROUP_NAME);
    EXPECT_EQ(postNetwork(MSG_NETWORK_UP, 1, -1), 1);
    EXPECT_EQ(postTime(MSG_TIME_CHANGED, 2, -2), 1);
    EXPECT_EQ(network.waitFor(1), (std::vector<GroupMessage>{{MSG_NETWORK_UP, 1, -1}}));
    EXPECT_EQ(time.waitFor(1), (std::vector<GroupMessage>{{MSG_TIME_CHANGED, 2, -2}}));

    // The result counts the members reached; any number and parameters go
    // out as given.
    GroupInbox second(NETWORK_GROUP_NAME);
    const GroupMessage extreme{0xFFFFFFFFu, 0xFFFFFFFFu, INT32_MIN};
    EXPECT_EQ(postNetwork(extreme.message, extreme.wParam, extreme.lParam), 2);
    // The first inbox already holds the earlier message, so the new one is its second; the inbox
    // that joined later has only the new one.
    EXPECT_EQ(network.waitFor(2).back(), extreme);
    EXPECT_EQ(second.waitFor(1), (std::vector<GroupMessage>{extreme}));
    dlclose(lib);
}

constexpr uid_t kNobody = 65534;

TEST_F(GroupsAcrossProcesses, DirectoriesOfAnotherOwnerOrOpenToOthersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    struct Case {
        const char* what;
        bool groupsRoot;  // the groups directory itself, or the group's
        bool chownToNobody;
        mode_t mode;
    };
    const Case cases[] = {
        {"groups directory owned by nobody", true, true, 0700},
        {"group directory owned by nobody", false, true, 0700},
        {"group directory open to others", false, false, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh directories for each case, so that the owner and mode set in one do not carry over
        // to the next.
        linkmond_test::IsolatedDirs dirs;
        {
            GroupInbox first("guarded");  // makes the directories, then leaves
        }
        const std::string target = c.groupsRoot ? platform::runtimeDirectory() + "/groups" : groupDir("guarded");
        // The group directory goes when its last member leaves, so it is made again here. The
        // chmod removes the umask's influence; the target's mode is set afterwards, so in the
        // first case the group directory itself stays root's with 0700 and only its parent is
        // foreign.
        std::filesystem::create_directories(groupDir("guarded"));
        chmod(groupDir("guarded").c_str(), 0700);
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        if (c.chownToNobody) {
            ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
        }

        chThreadGroupMember member;
        std::string error;
        EXPECT_FALSE(member.JoinThreadGroup(
            "guarded", [](const msgObject&) {}, &error));
        // The message must contain the path of the directory at fault, so that an administrator
        // can find it.
        EXPECT_NE(error.find(target), std::string::npos) << error;
        chThreadGroupSnap snap;
        EXPECT_EQ(snap.OpenThreadGroup("guarded"), 0);
        EXPECT_EQ(snap.PostGroupMessage(1, 0, 0), -1);
        EXPECT_EQ(postNetworkGroupMessage(1, 0, 0), -1);  // no group there
        EXPECT_EQ(entryCount(groupDir("guarded")), 0u) << "something was created in a refused directory";
    }
}

TEST_F(GroupsAcrossProcesses, MessagesSentByAnotherUserAreDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    GroupInbox inbox("credentials");
    std::string socketPath;
    // The inbox is the group's only member, so the one entry found is its socket.
    for (const auto& e : std::filesystem::directory_iterator(groupDir("credentials"))) socketPath = e.path().string();
    ASSERT_FALSE(socketPath.empty());
    const auto before = platform::threadGroupCounters();

    // Connects as us, then becomes nobody and sends a well-formed message.
    SpawnedProcess impostor(
        {linkmond_test::helperPath("group_helper"), "foreign-send", socketPath, std::to_string(kNobody)});
    std::string line;
    ASSERT_TRUE(impostor.readLine(&line));
    ASSERT_EQ(line, "sent");
    EXPECT_EQ(impostor.wait(), 0);

    // Wait until the member has read and refused it.
    for (int i = 0; i < 1000 && platform::threadGroupCounters().droppedForeign == before.droppedForeign; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(platform::threadGroupCounters().droppedForeign, before.droppedForeign + 1);
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("credentials"), 1);
    // A message from the test's own user still arrives, and as the only one in the inbox: the
    // impostor's was not handed on, and dropping it did not harm the member.
    ASSERT_EQ(snap.PostGroupMessage(0xABC, 0, 0), 1);
    EXPECT_EQ(inbox.waitFor(1), (std::vector<GroupMessage>{{0xABC, 0, 0}}));
}

}  // namespace
