// Named objects on Windows: kernel objects of the session namespace shared
// across processes, ordered by the named mutex, safe against a creator that
// dies, owner-only, and kept apart per runtime scope.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/named_object.h"
#include "host/runtime.h"
#include "state/shared_net_info.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/test_env.h"
#include "tests/fakes/win32/helper_process.h"

namespace {

using linkmond_test::HelperProcess;
using linkmond_test::IsolatedDirs;

// Written by the tests as a mark that an object has been filled. It differs from the zeros of a
// new object, and the racing helpers report it in hex as 5EED1E55.
constexpr std::uint32_t kInitialised = 0x5EED1E55;

chNamedObjectManager& manager() { return uCSystemNamedObjectHelper::getInstance().getNamedObjectManager(); }
chMutex_Local& mutex() { return uCSystemNamedObjectHelper::getInstance().getMutex(); }

// Must build the same name as the manager does, or the direct Open calls in these tests find
// nothing. The scope is asked for at each call, so the name follows the IsolatedDirs then in
// force.
std::string kernelName(const std::string& name) { return platform::runtimeDirectory() + "." + name; }

// Keeps its own copy of a SID; the pointer from get is good only while this object lives.
struct Sid {
    std::vector<unsigned char> bytes;
    PSID get() { return bytes.data(); }
};

// GetTokenInformation is called twice: without a buffer it only reports the size needed, then it
// fills one of that size. The SID lies inside that buffer, so its bytes are copied out before the
// buffer is freed.
Sid currentUser() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const auto* b = static_cast<const unsigned char*>(sid);
    return {std::vector<unsigned char>(b, b + GetLengthSid(sid))};
}

TEST(Win32NamedObjects, OneProcessWritesAnotherReads) {
    IsolatedDirs dirs;
    int created = 0;
    auto* mine = static_cast<std::uint32_t*>(manager().GetNamedObject("shared-word", 64, &created));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(created, 1);
    // The parent keeps the pointer it got before the helper started and does not open the object
    // again, so the value can reach it only through shared memory.
    HelperProcess writer("object_helper", {"write", "shared-word", "0x12345678"});
    EXPECT_EQ(writer.readLine(), "written");
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(mine[0], 0x12345678u);
}

TEST(Win32NamedObjects, RecordOpenedByAnotherProcessKeepsItsValues) {
    // The record and the task registry are those of the process's first use.
    LINKMOND_NEEDS_FRESH_PROCESS();
    IsolatedDirs dirs;
    SharedNetInfo* record = getSharedNetInfo();
    ASSERT_NE(record, nullptr);
    // Set before the helper starts, so the value is already in the record when the other process
    // opens it.
    record->zoneOffsetSeconds = 3600;
    HelperProcess reader("object_helper", {"record"});
    // 3600, not the initial 28800: the second opener did not initialise again.
    EXPECT_EQ(reader.readLine(), "record 3600 2");
}

TEST(Win32NamedObjects, RacingCreatorsMakeOneObjectThatNobodySeesUninitialised) {
    IsolatedDirs dirs;
    // The process id in both names keeps two runs of this test at the same time from setting off
    // each other's events.
    const std::string go = "Local\\linkmond-test-go-" + std::to_string(GetCurrentProcessId());
    const std::string done = "Local\\linkmond-test-done-" + std::to_string(GetCurrentProcessId());
    // Manual reset, not yet signalled: one SetEvent lets all six helpers go and stays set for one
    // that begins to wait late. An auto-reset event would release a single helper.
    HANDLE goEvent = CreateEventA(nullptr, TRUE, FALSE, go.c_str());
    HANDLE doneEvent = CreateEventA(nullptr, TRUE, FALSE, done.c_str());
    ASSERT_NE(goEvent, nullptr);
    ASSERT_NE(doneEvent, nullptr);
    std::vector<std::unique_ptr<HelperProcess>> racers;
    for (int i = 0; i < 6; ++i) {
        racers.push_back(std::make_unique<HelperProcess>("object_helper",
                                                         std::vector<std::string>{"create-or-open", "race", go, done}));
    }
    // All must be waiting before the start signal; otherwise the time each process takes to start
    // would spread the calls out and there would be no race.
    for (auto& r : racers) ASSERT_EQ(r->readLine(), "ready");
    SetEvent(goEvent);
    int creators = 0;
    for (auto& r : racers) {
        const std::string line = r->readLine();
        if (line.rfind("created", 0) == 0) ++creators;
        // An opener that got in before the creator had filled the object would report some other
        // word here.
        EXPECT_TRUE(line == "created 5EED1E55" || line == "opened 5EED1E55") << line;
    }
    // Every racer keeps the object until all have answered: one creator.
    EXPECT_EQ(creators, 1);
    // Comes after the count, since it is what lets the helpers drop the object. Had all holders
    // gone early, a late racer would have created it anew and been counted as a second creator.
    SetEvent(doneEvent);
    for (auto& r : racers) EXPECT_EQ(r->wait(), 0);
    CloseHandle(goEvent);
    CloseHandle(doneEvent);
}

TEST(Win32NamedObjects, CreatorKilledBeforeUnlockingLeavesNothingTakenForInitialised) {
    IsolatedDirs dirs;
    HelperProcess holder("object_helper", {"hold", "torn"});
    ASSERT_EQ(holder.readLine(), "holding");
    // Keep the half-made object alive past its creator's death, as a process
    // that opened it without the mutex would.
    HANDLE keep = OpenFileMappingA(FILE_MAP_READ, FALSE, kernelName("torn").c_str());
    ASSERT_NE(keep, nullptr);
    // The handle above has to be open by now. Windows destroys a mapping with its last reference,
    // so without it the kill would take the object along and the next call would simply make a new
    // one.
    holder.kill();

    // The dead holder's mutex is abandoned, not lost.
    ASSERT_EQ(mutex().Lock(5000), 1);
    // The lock stays held from here until the object is filled, so no process that honours the
    // mutex sees it between the clearing and the write of the mark.
    int created = 0;
    auto* p = static_cast<std::uint32_t*>(manager().GetNamedObject("torn", 64, &created));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(created, 1) << "an object whose creator died must be initialised again";
    EXPECT_EQ(p[0], 0u) << "the dead creator's bytes were kept";
    p[0] = kInitialised;
    mutex().Unlock();
    CloseHandle(keep);

    // The same request again, now that the object is complete: the mark must survive, which shows
    // that the clearing happens only for an unfinished object.
    created = 0;
    p = static_cast<std::uint32_t*>(manager().GetNamedObject("torn", 64, &created));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], kInitialised);
    EXPECT_EQ(created, 0);
}

TEST(Win32NamedObjects, CreatedWithADescriptorForTheOwnerOnly) {
    IsolatedDirs dirs;
    int created = 0;
    ASSERT_NE(manager().GetNamedObject("private", 64, &created), nullptr);
    ASSERT_EQ(mutex().Lock(-1), 1);  // the mutex object, too
    // Opened while the lock is held, when the mutex object is certain to exist. READ_CONTROL is
    // all that reading the owner and the DACL takes.
    HANDLE lock = OpenMutexA(READ_CONTROL, FALSE, kernelName("namedObjects.lock").c_str());
    mutex().Unlock();
    HANDLE mapping = OpenFileMappingA(READ_CONTROL, FALSE, kernelName("private").c_str());
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(lock, nullptr);

    Sid me = currentUser();
    for (HANDLE h : {mapping, lock}) {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
        EXPECT_TRUE(EqualSid(owner, me.get()));
        // With a single entry, which allows and names this user, the DACL grants nobody else
        // anything.
        ASSERT_EQ(dacl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // A SID varies in length, so the entry holds it in place: SidStart is its first part, and
        // its address is the address of the SID.
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me.get()));
        // The owner, the DACL and the entry all point into sd, so it is freed only after the last
        // check on them.
        LocalFree(sd);
        CloseHandle(h);
    }
}

TEST(Win32NamedObjects, ObjectOfAnotherOwnerIsRefused) {
    IsolatedDirs dirs;
    // Owner: the built-in Guests group; everyone may use it.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BGD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // Made before the manager is asked, so the manager meets an object that already exists under
    // the name. The descriptor lets everyone in, so opening it would succeed and a refusal has to
    // rest on the owner.
    HANDLE foreign =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, kernelName("networkData").c_str());
    LocalFree(sd);
    ASSERT_NE(foreign, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR got = nullptr;
    ASSERT_EQ(
        GetSecurityInfo(foreign, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &got),
        static_cast<DWORD>(ERROR_SUCCESS));
    // If the system put this user in as owner, the object is no longer foreign and the rest would
    // test nothing. The temporary Sid lasts until the end of the statement, long enough for
    // EqualSid.
    const bool ownerKept = !EqualSid(owner, currentUser().get());
    LocalFree(got);
    if (!ownerKept) {
        CloseHandle(foreign);
        GTEST_SKIP() << "this system gave the object our own owner instead of the one asked for";
    }
    int created = 0;
    EXPECT_EQ(manager().GetNamedObject("networkData", 216, &created), nullptr);
    EXPECT_EQ(created, 0);
    CloseHandle(foreign);
}

TEST(Win32NamedObjects, ScopesKeepTheirObjectsApart) {
    IsolatedDirs first;
    int created = 0;
    auto* a = static_cast<std::uint32_t*>(manager().GetNamedObject("word", 64, &created));
    ASSERT_NE(a, nullptr);
    a[0] = 1;
    const std::string firstScope = platform::runtimeDirectory();
    // The first scope's object is still mapped and holds 1, so a name shared by both scopes would
    // show as created 0 and a word of 1.
    IsolatedDirs second;
    EXPECT_NE(platform::runtimeDirectory(), firstScope);
    created = 0;
    auto* b = static_cast<std::uint32_t*>(manager().GetNamedObject("word", 64, &created));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(b[0], 0u);
}

TEST(Win32NamedObjects, ScopeNamesNeverCollide) {
    // Percent-encoding: "a/b" and "a%2Fb" must not meet in one object name.
    std::set<std::string> prefixes;
    // Each spelling catches one way of flattening a path: swapping separators for an underscore or
    // a dot, treating both slashes alike, or folding case.
    for (const char* dir : {"a/b", "a%2Fb", "a_b", "a.b", "a\\b", "A/b"}) {
        linkmond_test::ScopedEnv env("LINKMOND_RUNTIME_DIR", dir);
        const std::string prefix = platform::runtimeDirectory();
        EXPECT_EQ(prefix.rfind("Local\\linkmond-", 0), 0u) << prefix;
        // "Local\" takes positions 0 to 5 with its own backslash at 5, so the search begins at 6.
        EXPECT_EQ(prefix.find('\\', 6), std::string::npos) << "a backslash past Local\\ is no object name: " << prefix;
        prefixes.insert(prefix);
    }
    // A set drops repeats, so six entries from six directories mean that no two names were equal.
    EXPECT_EQ(prefixes.size(), 6u);
}

TEST(Win32NamedObjects, WrongSizeIsRefusedAndLeftAlone) {
    IsolatedDirs dirs;
    int created = 0;
    auto* p = static_cast<std::uint32_t*>(manager().GetNamedObject("sized", 64, &created));
    ASSERT_NE(p, nullptr);
    p[0] = 7;
    created = 0;
    // Asked for once smaller and once larger than the 64 bytes it has. Windows maps a view smaller
    // than the object without complaint, so the size has to be compared for the first to fail.
    EXPECT_EQ(manager().GetNamedObject("sized", 32, &created), nullptr);
    EXPECT_EQ(manager().GetNamedObject("sized", 128, &created), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(p[0], 7u);
}

}  // namespace
