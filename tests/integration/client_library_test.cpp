// liblinkmond-client against the module's own posters: the messages arrive
// whole and in order, junk on a member's socket is dropped, and the library
// refuses directories it must not trust.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/linkmond-client.h"
#include "host/runtime.h"
#include "host/thread.h"
#include "tests/fakes/test_env.h"

namespace {

// Waits up to timeoutMs for the next message.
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

TEST(ClientLibrary, RefusesBadNamesAndDirectoriesItCannotTrust) {
    linkmond_test::IsolatedDirs dirs;
    char error[256] = "";
    const char* const names[] = {"", ".hidden", "a/b", "with space", nullptr};
    for (const char* name : names) {
        EXPECT_EQ(linkmond_client_join(name, nullptr, error, sizeof error), nullptr) << (name ? name : "null");
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(std::strstr(error, "invalid group name"), nullptr) << error;
    }
    EXPECT_EQ(linkmond_client_join("g", (dirs.runtimeDir() + "/absent").c_str(), error, sizeof error), nullptr);

    ASSERT_TRUE(platform::ensureRuntimeDirectory());
    const std::string link = dirs.runtimeDir() + "-link";
    ASSERT_EQ(symlink(dirs.runtimeDir().c_str(), link.c_str()), 0);
    EXPECT_EQ(linkmond_client_join("g", link.c_str(), error, sizeof error), nullptr);
    EXPECT_NE(std::strstr(error, "symlink"), nullptr) << error;
    unlink(link.c_str());

    ASSERT_EQ(chmod(dirs.runtimeDir().c_str(), 0777), 0);
    EXPECT_EQ(linkmond_client_join("g", nullptr, error, sizeof error), nullptr);
    EXPECT_NE(std::strstr(error, "writable by every user"), nullptr) << error;
    ASSERT_EQ(chmod(dirs.runtimeDir().c_str(), 0700), 0);

    if (geteuid() == 0) {
        // A directory of some other user could hold anyone's sockets.
        ASSERT_EQ(chown(dirs.runtimeDir().c_str(), 4242, 4242), 0);
        EXPECT_EQ(linkmond_client_join("g", nullptr, error, sizeof error), nullptr);
        EXPECT_NE(std::strstr(error, "owned by uid 4242"), nullptr) << error;
        ASSERT_EQ(chown(dirs.runtimeDir().c_str(), 0, 0), 0);
    }
}

}  // namespace
