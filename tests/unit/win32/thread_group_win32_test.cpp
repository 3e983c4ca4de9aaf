// The Windows group transport at its own level: its kernel objects are the
// owner's alone, a table of someone else is refused, and a poster that dies
// half-way through a write costs the member one message, not its ring.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/common/group_wire.h"
#include "host/thread_group.h"
#include "host/win32/group_layout.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/test_env.h"
#include "tests/fakes/win32/helper_process.h"

namespace {

using namespace platform::win32::groups;
using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;

std::vector<unsigned char> currentUser() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const auto* b = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(b, b + GetLengthSid(sid));
}

// The one member of the group, as the table names it.
TableEntry onlyMember(const std::string& group) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, tableName(group).c_str());
    EXPECT_NE(h, nullptr);
    std::vector<TableEntry> members;
    if (h != nullptr) {
        auto* t = static_cast<GroupTable*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, sizeof(GroupTable)));
        EXPECT_TRUE(t != nullptr && readTable(*t, &members));
        if (t != nullptr) UnmapViewOfFile(t);
        CloseHandle(h);
    }
    EXPECT_EQ(members.size(), 1u);
    return members.empty() ? TableEntry{0, 0} : members[0];
}

class Win32ThreadGroupTest : public ::testing::Test {
protected:
    linkmond_test::IsolatedDirs dirs_;
};

TEST_F(Win32ThreadGroupTest, EveryObjectOfAGroupIsTheOwnersAlone) {
    GroupInbox inbox("private");
    const TableEntry member = onlyMember("private");
    const std::vector<unsigned char> me = currentUser();
    struct Object {
        std::string name;
        HANDLE h;
    };
    const std::vector<Object> objects = {
        {"table", OpenFileMappingA(READ_CONTROL, FALSE, tableName("private").c_str())},
        {"table lock", OpenMutexA(READ_CONTROL, FALSE, lockName("private").c_str())},
        {"ring", OpenFileMappingA(READ_CONTROL, FALSE, ringName("private", member.id).c_str())},
        {"alive mutex", OpenMutexA(READ_CONTROL, FALSE, aliveName("private", member.id).c_str())},
        {"wake event", OpenEventA(READ_CONTROL, FALSE, wakeName(member.receiver).c_str())},
    };
    for (const Object& o : objects) {
        SCOPED_TRACE(o.name);
        ASSERT_NE(o.h, nullptr);
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetSecurityInfo(o.h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
        EXPECT_TRUE(EqualSid(owner, const_cast<unsigned char*>(me.data())));
        ASSERT_EQ(dacl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), const_cast<unsigned char*>(me.data())));
        LocalFree(sd);
        CloseHandle(o.h);
    }
}

TEST_F(Win32ThreadGroupTest, AGroupTableOfAnotherOwnerIsRefused) {
    // Owner: the built-in Guests group; everyone may use it.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BGD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE foreign = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(GroupTable),
                                        tableName("foreign").c_str());
    LocalFree(sd);
    ASSERT_NE(foreign, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR got = nullptr;
    ASSERT_EQ(
        GetSecurityInfo(foreign, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &got),
        static_cast<DWORD>(ERROR_SUCCESS));
    const std::vector<unsigned char> me = currentUser();
    const bool ownerKept = !EqualSid(owner, const_cast<unsigned char*>(me.data()));
    LocalFree(got);
    if (!ownerKept) {
        CloseHandle(foreign);
        GTEST_SKIP() << "this system gave the object our own owner instead of the one asked for";
    }
    chThreadGroupMember member;
    std::string error;
    EXPECT_FALSE(member.JoinThreadGroup(
        "foreign", [](const msgObject&) {}, &error));
    EXPECT_NE(error.find("refusing"), std::string::npos) << error;
    chThreadGroupSnap snap;
    EXPECT_EQ(snap.OpenThreadGroup("foreign"), 0);
    CloseHandle(foreign);
}

// A poster that claimed a place in a member's ring and never published it
// (it died there): after a moment the member goes past that place, counts it
// lost, and takes the messages behind it.
TEST_F(Win32ThreadGroupTest, APosterThatDiesMidWriteCostsOneMessage) {
    GroupInbox inbox("sturdy");
    const TableEntry member = onlyMember("sturdy");
    HANDLE h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, ringName("sturdy", member.id).c_str());
    ASSERT_NE(h, nullptr);
    auto* ring = static_cast<Ring*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Ring)));
    ASSERT_NE(ring, nullptr);
    ring->tail.fetch_add(1);  // claimed, never written

    const auto before = platform::threadGroupCounters();
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("sturdy"), 1);
    ASSERT_EQ(snap.PostGroupMessage(7, 8, 9), 1);
    EXPECT_EQ(inbox.waitFor(1), (std::vector<GroupMessage>{{7, 8, 9}}));
    EXPECT_EQ(platform::threadGroupCounters().lostFullQueue, before.lostFullQueue + 1);
    // And the ring goes on as before.
    ASSERT_EQ(snap.PostGroupMessage(10, 0, 0), 1);
    EXPECT_EQ(inbox.waitFor(2).size(), 2u);
    UnmapViewOfFile(ring);
    CloseHandle(h);
}

// Members in other processes: one stopped (its threads suspended), one
// killed. Posts never wait for either, the killed one is removed, the
// stopped one's overflow is counted as lost, and the member that reads
// misses nothing. Once resumed, the stopped one takes what its ring held.
TEST_F(Win32ThreadGroupTest, StoppedAndKilledMembersInOtherProcesses) {
    GroupInbox live("mixed");
    linkmond_test::HelperProcess stopped("group_member", {"mixed"});
    linkmond_test::HelperProcess killed("group_member", {"mixed"});
    ASSERT_EQ(stopped.readLine(), "ready");
    ASSERT_EQ(killed.readLine(), "ready");
    stopped.suspend();
    killed.kill();

    const auto before = platform::threadGroupCounters();
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("mixed"), 1);
    constexpr std::uint32_t kPosts = 3 * kRingSlots;
    for (std::uint32_t i = 0; i < kPosts; ++i) {
        EXPECT_GE(snap.PostGroupMessage(0xB0000, i, 0), 1) << i;
        if (i % 100 == 99) {
            ASSERT_EQ(live.waitFor(i + 1).size(), i + 1) << "the live member lost a message";
        }
    }
    EXPECT_EQ(live.waitFor(kPosts).size(), kPosts);
    const auto after = platform::threadGroupCounters();
    EXPECT_EQ(after.removedDead, before.removedDead + 1) << "the killed member";
    EXPECT_GT(after.lostFullQueue, before.lostFullQueue) << "the stopped member's ring filled";
    EXPECT_LT(after.lostFullQueue - before.lostFullQueue, kPosts);

    stopped.resume();
    EXPECT_EQ(stopped.readLine(), "b0000 0 0") << "the oldest message it held";
    stopped.kill();
    // Its death is found by the next post, and the group goes on with one.
    EXPECT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
    EXPECT_NE(snap.IsThreadGroupAlive(), 0);
}

}  // namespace
