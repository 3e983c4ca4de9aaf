// liblinkmond-client against the module's own posters: the messages arrive
// whole and in order, junk on a member's socket is dropped, and the library
// refuses directories it must not trust.
#include <dlfcn.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/linkmond-client.h"
#include "host/runtime.h"
#include "host/thread.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

// Waits up to timeoutMs for the next message.
const std::string kTools = LINKMOND_TOOLS_DIR;

bool nextWithin(linkmond_client* c, linkmond_message* m, int timeoutMs = 5000) {
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        const int got = linkmond_client_next(c, m);
        if (got != 0) return got == 1;
        pollfd p{linkmond_client_fd(c), POLLIN, 0};
        poll(&p, 1, 50);
    }
    return false;
}

std::string memberSocket(const std::string& group) {
    for (const auto& e : std::filesystem::directory_iterator(platform::runtimeDirectory() + "/groups/" + group)) {
        if (e.path().filename().string().rfind("m-", 0) == 0) return e.path().string();
    }
    return {};
}

// A raw poster: connected to the member socket at path, one message sent.
int postOnce(const std::string& path, std::uint32_t message) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::uint8_t packet[24] = {};
    const std::uint32_t magic = 0x504d474c;
    const std::uint16_t version = 1;
    const std::uint16_t size = 24;
    std::memcpy(packet, &magic, 4);
    std::memcpy(packet + 4, &version, 2);
    std::memcpy(packet + 6, &size, 2);
    std::memcpy(packet + 8, &message, 4);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || send(fd, packet, 24, 0) != 24) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the member closed the poster's connection within timeoutMs.
bool closedByMember(int fd, int timeoutMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    // With its packet unread there, the poster's end reads as reset.
    return poll(&p, 1, timeoutMs) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Every membership of a process shares one budget of connections, as the
// daemon's members do: beyond it a connection is closed at once, reported
// once, and a connection that goes gives its share back. The setting comes
// from the environment as the daemon's does; one that is no number is said.
TEST(ClientLibrary, ReceivesPostsInOrderWithBothParameters) {
    linkmond_test::IsolatedDirs dirs;
    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    char error[256] = "";
    linkmond_client* c = linkmond_client_join("clientGroup", nullptr, error, sizeof error);
    ASSERT_NE(c, nullptr) << error;

    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("clientGroup"), 1);
    const std::vector<linkmond_message> sent = {{0xB0002, 0, 0}, {0xB0007, 7, -3}, {0xFFFFFFFF, 0xFFFFFFFF, INT32_MIN}};
    for (const linkmond_message& m : sent) EXPECT_EQ(snap.PostGroupMessage(m.message, m.wParam, m.lParam), 1);
    for (const linkmond_message& want : sent) {
        linkmond_message got{};
        ASSERT_TRUE(nextWithin(c, &got));
        EXPECT_EQ(got.message, want.message);
        EXPECT_EQ(got.wParam, want.wParam);
        EXPECT_EQ(got.lParam, want.lParam);
    }
    linkmond_message extra{};
    EXPECT_EQ(linkmond_client_next(c, &extra), 0) << "nothing more than was posted";

    const std::string dir = platform::runtimeDirectory() + "/groups/clientGroup";
    linkmond_client_leave(c);
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the last member removes the group";
}

TEST(ClientLibrary, DropsPacketsThatAreNotMessages) {
    linkmond_test::IsolatedDirs dirs;
    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    char error[256] = "";
    linkmond_client* c = linkmond_client_join("junk", nullptr, error, sizeof error);
    ASSERT_NE(c, nullptr) << error;

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = memberSocket("junk");
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    std::uint8_t packet[24] = {};
    const std::uint32_t magic = 0x504d474c;
    const std::uint16_t version = 1;
    const std::uint16_t size = 24;
    const std::uint32_t message = 0xB0004;
    std::memcpy(packet, &magic, 4);
    std::memcpy(packet + 4, &version, 2);
    std::memcpy(packet + 6, &size, 2);
    std::memcpy(packet + 8, &message, 4);
    std::uint8_t wrongMagic[24];
    std::memcpy(wrongMagic, packet, 24);
    wrongMagic[0] ^= 1;
    std::uint8_t wrongVersion[24];
    std::memcpy(wrongVersion, packet, 24);
    wrongVersion[4] = 2;
    ASSERT_EQ(send(fd, wrongMagic, 24, 0), 24);
    ASSERT_EQ(send(fd, wrongVersion, 24, 0), 24);
    ASSERT_EQ(send(fd, packet, 23, 0), 23);
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    ASSERT_EQ(send(fd, packet, 24, 0), 24);  // the one real message
    close(fd);

    linkmond_message got{};
    ASSERT_TRUE(nextWithin(c, &got));
    EXPECT_EQ(got.message, 0xB0004u);
    EXPECT_EQ(linkmond_client_next(c, &got), 0);
    linkmond_client_leave(c);
}

// In a group shared with a system group, a member's connection handed to
// someone outside the group carries that one's packets: each is refused, by
// the same rule the daemon's members apply. Users are uids 4242 (a member,
// group 4243) and 4244 (nobody's) made with setpriv, as root's service shares
// its groups with "linkmond".
TEST(ClientLibrary, TakesNoPacketFromOutsideTheGroupOverAMembersConnection) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (linkmond_test::runCommand({"setpriv", "--version"}) != 0) GTEST_SKIP() << "no setpriv here";
    linkmond_test::IsolatedDirs dirs;
    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    const std::string top = dirs.runtimeDir().substr(0, dirs.runtimeDir().rfind('/'));
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string groups = dirs.runtimeDir() + "/groups";
    const struct {
        std::string path;
        mode_t mode;
    } made[] = {{groups, 0750}, {groups + "/handoff", 03770}};
    for (const auto& d : made) {
        ASSERT_EQ(mkdir(d.path.c_str(), 0700), 0);
        ASSERT_EQ(chown(d.path.c_str(), 0, 4243), 0);
        ASSERT_EQ(chmod(d.path.c_str(), d.mode), 0);
    }
    char error[256] = "";
    linkmond_client* c = linkmond_client_join("handoff", nullptr, error, sizeof error);
    ASSERT_NE(c, nullptr) << error;

    std::string out;
    ASSERT_EQ(linkmond_test::runCommand({linkmond_test::helperPath("group_helper"), "handoff-send",
                                         memberSocket("handoff"), "4242", "4242", "4243", "4244"},
                                        &out),
              0)
        << out;
    ASSERT_EQ(out, "sent\n");
    ASSERT_EQ(linkmond_test::runCommand({"setpriv", "--reuid", "4242", "--regid", "4242", "--groups", "4243",
                                         kTools + "/linkmondctl", "post", "handoff", "0x42"},
                                        &out),
              0)
        << out;
    linkmond_message got{};
    ASSERT_TRUE(nextWithin(c, &got));
    EXPECT_EQ(got.message, 0x42u) << "the outsider's packet came first";
    EXPECT_FALSE(nextWithin(c, &got, 200)) << "got 0x" << std::hex << got.message;
    linkmond_client_leave(c);
}

// Out of descriptors, connections wait in the backlog: the client's
// descriptor must not stay readable meanwhile (a caller polling it would
// spin), and once a descriptor is free again the waiting posters get through.
TEST(ClientLibrary, RestsWhileItCannotAcceptAndTakesTheWaitingPostersAfterwards) {
    linkmond_test::IsolatedDirs dirs;
    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    char error[256] = "";
    linkmond_client* c = linkmond_client_join("crowd", nullptr, error, sizeof error);
    ASSERT_NE(c, nullptr) << error;
    std::vector<int> posters;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const int fd = postOnce(memberSocket("crowd"), 0xC000 + i);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        posters.push_back(fd);
    }

    // No descriptor left to accept with.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int wakeups = 0;
    int received = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{linkmond_client_fd(c), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ++wakeups;
        linkmond_message m{};
        if (linkmond_client_next(c, &m) == 1) ++received;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(received, 0) << "accepted with no descriptor to spare";
    // Its back-off timer wakes the caller a few times; a readable listener
    // would wake it thousands of times in half a second.
    EXPECT_LT(wakeups, 20);

    std::vector<std::uint32_t> got;
    linkmond_message m{};
    while (got.size() < 3 && nextWithin(c, &m, 5000)) got.push_back(m.message);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0xC000, 0xC001, 0xC002}));
    for (const int fd : posters) close(fd);
    linkmond_client_leave(c);
}

TEST(ClientLibrary, ItsMembershipsTogetherHoldNoMoreConnectionsThanTheProcessAllows) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    ASSERT_EQ(setenv("LINKMOND_MAX_CONNECTIONS", "3", 1), 0);
    ASSERT_EQ(setenv("LINKMOND_RESERVED_FDS", "lots", 1), 0);
    char error[256] = "";
    linkmond_client* a = linkmond_client_join("capA", nullptr, error, sizeof error);
    ASSERT_NE(a, nullptr) << error;
    linkmond_client* b = linkmond_client_join("capB", nullptr, error, sizeof error);
    ASSERT_NE(b, nullptr) << error;
    std::vector<std::string> lines;
    const linkmond_client_report_fn keep = [](void* to, int level, const char* text) {
        static_cast<std::vector<std::string>*>(to)->push_back(std::to_string(level) + " " + text);
    };
    linkmond_client_set_report(a, keep, &lines);
    linkmond_client_set_report(b, keep, &lines);
    ASSERT_EQ(lines, std::vector<std::string>{"3 LINKMOND_RESERVED_FDS=lots is not a positive number; using 64"});
    lines.clear();

    const int a1 = postOnce(memberSocket("capA"), 0xA1);
    const int a2 = postOnce(memberSocket("capA"), 0xA2);
    ASSERT_GE(a1, 0);
    ASSERT_GE(a2, 0);
    linkmond_message m{};
    for (const std::uint32_t want : {0xA1u, 0xA2u}) {
        ASSERT_TRUE(nextWithin(a, &m));
        EXPECT_EQ(m.message, want);
        EXPECT_EQ(linkmond_client_sender(a), geteuid());
    }
    const int b1 = postOnce(memberSocket("capB"), 0xB1);
    const int b2 = postOnce(memberSocket("capB"), 0xB2);
    ASSERT_GE(b1, 0);
    ASSERT_GE(b2, 0);
    ASSERT_TRUE(nextWithin(b, &m));
    EXPECT_EQ(m.message, 0xB1u);
    EXPECT_FALSE(nextWithin(b, &m, 300)) << "the fourth connection was taken: 0x" << std::hex << m.message;
    EXPECT_TRUE(closedByMember(b2));
    EXPECT_FALSE(closedByMember(b1, 0));
    EXPECT_EQ(lines,
              std::vector<std::string>{"3 group \"capB\": refused a connection from uid " + std::to_string(geteuid()) +
                                       ": the process holds LINKMOND_MAX_CONNECTIONS connections (1 refused "
                                       "since the last report)"});

    // One of A's posters goes: its share is B's to take.
    close(a1);
    EXPECT_FALSE(nextWithin(a, &m, 300));
    const int b3 = postOnce(memberSocket("capB"), 0xB3);
    ASSERT_GE(b3, 0);
    ASSERT_TRUE(nextWithin(b, &m));
    EXPECT_EQ(m.message, 0xB3u);
    EXPECT_FALSE(closedByMember(b3, 100));
    EXPECT_EQ(lines.size(), 1u) << "no line for what was not refused";
    for (const int fd : {a2, b1, b2, b3}) close(fd);
    linkmond_client_leave(a);
    linkmond_client_leave(b);
}

TEST(ClientLibrary, RefusesBadNamesAndDirectoriesItCannotTrust) {
    linkmond_test::IsolatedDirs dirs;
    char error[256] = "";
    const char* const names[] = {"", ".hidden", "a/b", "with space", nullptr};
    for (const char* name : names) {
        EXPECT_EQ(linkmond_client_join(name, nullptr, error, sizeof error), nullptr) << (name ? name : "null");
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(std::strstr(error, "invalid group name"), nullptr) << error;
    }
    // A directory it cannot use: NULL, errno and the reason.
    auto refusedIn = [&error](const char* dir) {
        errno = 0;
        EXPECT_EQ(linkmond_client_join("g", dir, error, sizeof error), nullptr) << (dir ? dir : "the default");
        EXPECT_NE(errno, 0) << "no errno for: " << error;
        return std::string(error);
    };
    EXPECT_NE(refusedIn((dirs.runtimeDir() + "/absent").c_str()).find("/absent"), std::string::npos) << error;

    // A short buffer gets the start of the same reason, terminated inside it;
    // a caller may also ask for none.
    ASSERT_EQ(linkmond_client_join(".hidden", nullptr, error, sizeof error), nullptr);
    char shortError[8];
    std::memset(shortError, 'X', sizeof shortError);
    EXPECT_EQ(linkmond_client_join(".hidden", nullptr, shortError, sizeof shortError), nullptr);
    ASSERT_NE(std::memchr(shortError, 0, sizeof shortError), nullptr) << "not terminated";
    EXPECT_EQ(std::string(shortError), std::string(error).substr(0, sizeof shortError - 1));
    EXPECT_EQ(linkmond_client_join(".hidden", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    linkmond_client_leave(nullptr);

    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    const std::string link = dirs.runtimeDir() + "-link";
    ASSERT_EQ(symlink(dirs.runtimeDir().c_str(), link.c_str()), 0);
    EXPECT_NE(refusedIn(link.c_str()).find("symlink"), std::string::npos) << error;
    unlink(link.c_str());

    ASSERT_EQ(chmod(dirs.runtimeDir().c_str(), 0777), 0);
    EXPECT_NE(refusedIn(nullptr).find("writable by every user"), std::string::npos) << error;
    ASSERT_EQ(chmod(dirs.runtimeDir().c_str(), 0700), 0);

    if (geteuid() == 0) {
        // A directory of some other user could hold anyone's sockets.
        ASSERT_EQ(chown(dirs.runtimeDir().c_str(), 4242, 4242), 0);
        EXPECT_NE(refusedIn(nullptr).find("owned by uid 4242"), std::string::npos) << error;
        ASSERT_EQ(chown(dirs.runtimeDir().c_str(), 0, 0), 0);
    }
}

// Which runtime directory a join without one uses, the same as the module
// library's: LINKMOND_RUNTIME_DIR, else root's /run/linkmond (always for
// root, for others where root made it), else $XDG_RUNTIME_DIR/linkmond,
// else /tmp/linkmond-<uid>. Each case
// runs in a child with /run and /tmp of its own (a private mount namespace:
// the machine's stay as they are), as uid 4242 unless it is root's case.
TEST(ClientLibrary, AJoinWithoutADirectoryFindsTheOneTheLibraryUses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user";
    struct Case {
        const char* name;
        const char* given;    // runtime_dir, or null
        const char* env;      // LINKMOND_RUNTIME_DIR, or null
        const char* xdg;      // XDG_RUNTIME_DIR, or null
        bool systemInstance;  // root made /run/linkmond
        bool asRoot;
        const char* chosen;  // where groups/g appears, or the directory the refusal names
        bool refused;
    };
    const Case cases[] = {
        {"the one given", "/run/given", "/run/env", "/run/xdg", true, false, "/run/given", false},
        {"the setting", nullptr, "/run/env", "/run/xdg", true, false, "/run/env", false},
        {"the system instance", nullptr, nullptr, "/run/xdg", true, false, "/run/linkmond", true},
        {"the user's runtime directory", nullptr, nullptr, "/run/xdg", false, false, "/run/xdg/linkmond", false},
        {"the user's folder under /tmp", nullptr, nullptr, nullptr, false, false, "/tmp/linkmond-4242", false},
        {"root's, made or not", nullptr, nullptr, "/run/xdg", false, true, "/run/linkmond", true},
    };
    const char* const candidates[] = {"/run/given", "/run/env", "/run/xdg/linkmond", "/tmp/linkmond-4242",
                                      "/run/linkmond"};
    for (const Case& c : cases) {
        const int rc = linkmond_test::runInChild([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("lmrun", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                mount("lmtmp", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                _exit(77);
            const uid_t owner = c.asRoot ? 0 : 4242;
            for (const char* dir : {"/run/given", "/run/env", "/run/xdg", "/run/xdg/linkmond", "/tmp/linkmond-4242"}) {
                ASSERT_EQ(mkdir(dir, 0700), 0) << dir;
                ASSERT_EQ(chown(dir, owner, owner), 0) << dir;
            }
            if (c.systemInstance) {
                ASSERT_EQ(mkdir("/run/linkmond", 0755), 0);
            }
            auto setOrUnset = [](const char* name, const char* value) {
                if (value != nullptr)
                    setenv(name, value, 1);
                else
                    unsetenv(name);
            };
            setOrUnset("LINKMOND_RUNTIME_DIR", c.env);
            setOrUnset("XDG_RUNTIME_DIR", c.xdg);
            if (!c.asRoot) {
                ASSERT_EQ(setgroups(0, nullptr), 0);
                ASSERT_EQ(setresgid(4242, 4242, 4242), 0);
                ASSERT_EQ(setresuid(4242, 4242, 4242), 0);
            }
            char error[256] = "";
            linkmond_client* member = linkmond_client_join("g", c.given, error, sizeof error);
            std::string where = member == nullptr ? std::string("refused: ") + error : "nowhere";
            for (const char* dir : candidates) {
                struct stat st {};
                if (member != nullptr && lstat((std::string(dir) + "/groups/g").c_str(), &st) == 0) where = dir;
            }
            if (c.refused) {
                EXPECT_EQ(where.rfind(std::string("refused: ") + c.chosen, 0), 0u) << c.name << ": " << where;
            } else {
                EXPECT_EQ(where, c.chosen) << c.name;
            }
            // The library's own choice, by the same rule.
            if (c.given == nullptr) {
                EXPECT_EQ(platform::runtimeDirectory(), c.chosen) << c.name;
            }
            linkmond_client_leave(member);
        });
        if (rc == 77) GTEST_SKIP() << "cannot make a mount namespace here";
        EXPECT_EQ(rc, 0) << c.name;
    }
}

// A host that takes the client library's guard reads a record its owner
// cut short as zeros instead of dying of SIGBUS, and reads the file again
// once it has its size back.
TEST(ClientLibrary, ItsGuardKeepsAHostAliveWhenTheRecordIsCutShort) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    EXPECT_EQ(linkmond_test::runInChild([&] {
                  ASSERT_EQ(linkmond_client_guard_record(), 0);
                  ASSERT_NE(getSharedNetInfo(), nullptr);
                  const std::string record = dirs.runtimeDir() + "/networkData";
                  ASSERT_EQ(truncate(record.c_str(), 0), 0);
                  EXPECT_EQ(state::netGetWanSta_ipv4(), 0) << "read from the file, not from the zero page";
                  EXPECT_EQ(linkmond_client_record_faults(), 1u);
                  EXPECT_EQ(linkmond_client_reattach_record(), 1);

                  ASSERT_EQ(truncate(record.c_str(), 216), 0);
                  EXPECT_EQ(linkmond_client_reattach_record(), 0);
                  const int fd = open(record.c_str(), O_WRONLY | O_CLOEXEC);
                  const std::int32_t two = 2;
                  ASSERT_EQ(pwrite(fd, &two, 4, 0x18), 4);
                  close(fd);
                  EXPECT_EQ(state::netGetWanSta_ipv4(), 2) << "the record does not read the file again";
              }),
              0);
}

// The guard finds a mapping by its address, so it also covers the record of
// a module the host loaded with dlopen and never told it of (the daemon's
// case): the module's query reads zeros instead of killing the host.
TEST(ClientLibrary, ItsGuardCoversTheRecordOfAModuleLoadedWithDlopen) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    EXPECT_EQ(linkmond_test::runInChild([&] {
                  ASSERT_NE(getSharedNetInfo(), nullptr);  // the record, made
                  void* module = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
                  ASSERT_NE(module, nullptr) << dlerror();
                  const auto status = reinterpret_cast<int (*)()>(dlvsym(module, "netGetWanSta_ipv4", "LINKMOND_1"));
                  ASSERT_NE(status, nullptr);
                  const std::string record = dirs.runtimeDir() + "/networkData";
                  const int fd = open(record.c_str(), O_WRONLY | O_CLOEXEC);
                  const std::int32_t two = 2;
                  ASSERT_EQ(pwrite(fd, &two, 4, 0x18), 4);
                  close(fd);
                  ASSERT_EQ(status(), 2) << "the module reads the record";
                  const std::uint64_t before = linkmond_client_record_faults();
                  ASSERT_EQ(linkmond_client_guard_record(), 0);
                  ASSERT_EQ(truncate(record.c_str(), 0), 0);
                  EXPECT_EQ(status(), 0);
                  EXPECT_GT(linkmond_client_record_faults(), before) << "the module's page was not the guard's";
              }),
              0);
}

}  // namespace
