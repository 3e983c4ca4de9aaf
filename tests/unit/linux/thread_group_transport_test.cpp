// The Linux group transport at its own level: sockets in the runtime
// directory, what arrives on them from anyone, their modes, and the receiver
// thread under memory exhaustion and process exit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime.h"
#include "host/thread_group.h"
#include "tests/fakes/alloc_fault.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/group_limits.h"
#include "tests/fakes/raw_group_member.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;

std::string groupDir(const std::string& group) { return platform::runtimeDirectory() + "/groups/" + group; }

std::vector<std::string> memberEntries(const std::string& group) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(groupDir(group), ec)) {
        out.push_back(e.path().filename().string());
    }
    return out;
}

// A connection to the group's only member, as any process could open one:
// its descriptor, or -1 with errno set.
int connectToOnlyMember(const std::string& group) {
    const auto entries = memberEntries(group);
    if (entries.size() != 1) {
        errno = ENOENT;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (groupDir(group) + "/" + entries[0]).c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
}

constexpr std::uint32_t kPacketMagic = 0x504d474c;

// A packet as members send them, with any header.
std::string packet(std::uint32_t magic, std::uint16_t version, std::uint16_t size, std::uint32_t message) {
    std::string p(24, '\0');
    std::memcpy(p.data(), &magic, 4);
    std::memcpy(p.data() + 4, &version, 2);
    std::memcpy(p.data() + 6, &size, 2);
    std::memcpy(p.data() + 8, &message, 4);
    return p;
}

class LinuxThreadGroupTest : public ::testing::Test {
protected:
    linkmond_test::IsolatedDirs dirs_;
};

TEST_F(LinuxThreadGroupTest, MalformedPacketsAreDroppedAndNeverDelivered) {
    GroupInbox inbox("strict");
    const int fd = connectToOnlyMember("strict");
    ASSERT_GE(fd, 0) << std::strerror(errno);

    const std::string good = packet(kPacketMagic, 1, 24, 0xC0FFEE);
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"short", good.substr(0, 23)},
        {"long", good + "x"},
        {"far too long", good + std::string(4000, 'x')},
        {"wrong magic", packet(kPacketMagic ^ 1, 1, 24, 1)},
        {"wrong version", packet(kPacketMagic, 2, 24, 2)},
        {"wrong size field", packet(kPacketMagic, 1, 32, 3)},
        {"only magic", good.substr(0, 4)},
    };
    const auto before = platform::threadGroupCounters();
    for (const auto& [what, bytes] : bad) {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << what;
    }
    // Same connection, so it is read after every bad one.
    ASSERT_EQ(send(fd, good.data(), good.size(), 0), 24);
    EXPECT_EQ(inbox.waitFor(1), (std::vector<GroupMessage>{{0xC0FFEE, 0, 0}}));
    EXPECT_EQ(platform::threadGroupCounters().droppedMalformed, before.droppedMalformed + bad.size());
    close(fd);
}

// Random garbage of every shape: none of it is delivered, all of it is
// counted, and the member still takes the next good message.
TEST_F(LinuxThreadGroupTest, RandomGarbageIsNeverDelivered) {
    GroupInbox inbox("noisy");
    const int fd = connectToOnlyMember("noisy");
    ASSERT_GE(fd, 0) << std::strerror(errno);

    const std::string good = packet(kPacketMagic, 1, 24, 0);

    std::mt19937 rng(20261223);
    const auto before = platform::threadGroupCounters();
    constexpr int kPackets = 400;  // below one connection's buffer: nothing is refused for space
    for (int i = 0; i < kPackets; ++i) {
        std::string p;
        switch (i % 3) {
        case 0: {  // any length but the right one
            std::size_t n = 1 + rng() % 64;
            if (n == 24) n = 25;
            for (std::size_t k = 0; k < n; ++k) p.push_back(static_cast<char>(rng()));
            break;
        }
        case 1:  // a good packet with one header byte damaged
            p = good;
            p[rng() % 8] ^= static_cast<char>(1 + rng() % 255);
            break;
        default:  // the right length, random content
            for (int k = 0; k < 24; ++k) p.push_back(static_cast<char>(rng()));
            break;
        }
        ASSERT_EQ(send(fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        if (i % 100 == 99) {  // let the member catch up
            std::string mark = good;
            const std::uint32_t n = 0xAB00 + static_cast<std::uint32_t>(i);
            std::memcpy(mark.data() + 8, &n, 4);
            ASSERT_EQ(send(fd, mark.data(), mark.size(), 0), 24);
            const auto marks = static_cast<std::size_t>(i / 100 + 1);
            ASSERT_EQ(inbox.waitFor(marks).size(), marks);
        }
    }
    const auto got = inbox.received();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets / 100));
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].message, 0xAB00 + 100 * k + 99);
    EXPECT_EQ(platform::threadGroupCounters().droppedMalformed, before.droppedMalformed + kPackets);
    close(fd);
}

// Out of memory while taking a new connection: the receiver closes that one
// and goes on delivering.
// A member that takes nothing (a socket planted by someone who does not
// speak the protocol, or a process stopped for good) is given up once its
// full queue has gone untouched for 10 s: its connection is closed and its
// entry left alone for a minute, costing the poster nothing, then tried again.
// The live member loses nothing meanwhile.
TEST_F(LinuxThreadGroupTest, AMemberThatTakesNothingIsGivenUpAndLaterTriedAgain) {
    linkmond_test::ScopedFakeClock clock;
    const auto shortQueues = linkmond_test::shortMemberQueues();
    GroupInbox live("deaf");
    linkmond_test::RawGroupMember deaf("deaf");  // accepts nothing, reads nothing
    ASSERT_TRUE(deaf.ok());
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("deaf"), 1);
    std::uint32_t posted = 0;
    auto post = [&] {
        const int reached = snap.PostGroupMessage(posted, 0, 0);
        ++posted;
        EXPECT_EQ(live.waitFor(posted).size(), posted) << "the live member lost message " << posted - 1;
        return reached;
    };
    int fewest = 2;
    while (posted < 3000 && fewest == 2) fewest = std::min(fewest, post());
    ASSERT_EQ(fewest, 1) << "its queue never filled";

    const auto before = platform::threadGroupCounters();
    clock->advance(std::chrono::milliseconds(9000));
    EXPECT_EQ(post(), 1);
    EXPECT_EQ(platform::threadGroupCounters().skippedMembers, before.skippedMembers) << "given up too soon";
    clock->advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(post(), 1);
    const auto givenUp = platform::threadGroupCounters();
    EXPECT_EQ(givenUp.skippedMembers, before.skippedMembers + 1);
    clock->advance(std::chrono::milliseconds(30000));
    EXPECT_EQ(post(), 1);
    EXPECT_EQ(platform::threadGroupCounters().lostFullQueue, givenUp.lostFullQueue) << "left alone, it costs nothing";
    clock->advance(std::chrono::milliseconds(31000));
    EXPECT_EQ(post(), 2) << "tried again on a new connection";
}

TEST(ThreadGroupOutOfMemory, TheReceiverSurvivesANewConnectionItHasNoMemoryFor) {
    EXPECT_GT(linkmond_test::runAtEveryAllocationFailure("group-accept"), 0);
}

// A process that exits while one of its threads leaves its memberships:
// nothing races (the sanitizers see to that) and no member is left behind.
TEST_F(LinuxThreadGroupTest, ExitWhileAThreadLeavesLeavesNoMemberBehind) {
    for (int round = 0; round < 10; ++round) {
        linkmond_test::SpawnedProcess helper({linkmond_test::helperPath("group_helper"), "exit-while-leaving", "40"});
        ASSERT_TRUE(helper.started());
        std::string line;
        ASSERT_TRUE(helper.readLine(&line));
        EXPECT_EQ(line, "ready");
        EXPECT_EQ(helper.wait(), 0) << "round " << round;
        EXPECT_EQ(memberEntries("exiting"), std::vector<std::string>()) << "round " << round;
    }
}

TEST_F(LinuxThreadGroupTest, EndpointsArePrivateToTheOwner) {
    GroupInbox inbox("private");
    struct stat st {};
    ASSERT_EQ(stat((platform::runtimeDirectory() + "/groups").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(groupDir("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto entries = memberEntries("private");
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(stat((groupDir("private") + "/" + entries[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name that would leave the groups directory is refused before any file
// is touched.
TEST_F(LinuxThreadGroupTest, NamesNeverEscapeTheGroupsDirectory) {
    for (const char* name : {"../escape", "a/../../escape", ".."}) {
        chThreadGroupMember m;
        EXPECT_FALSE(m.JoinThreadGroup(name, [](const msgObject&) {}));
        chThreadGroupSnap snap;
        EXPECT_EQ(snap.OpenThreadGroup(name), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(platform::runtimeDirectory() + "/escape"));
}

}  // namespace
