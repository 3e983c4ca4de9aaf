// The library as hosts load it (dlopen of liblinkmond.so, the exports by
// their version), against what its headers promise: a process reaches a
// service running in another one only through the record, never its adapter
// list; a host under a service manager declares its readiness itself unless
// it asks the library to; a member written from the client header's
// description alone receives the posts; a refused start still hands out the
// handle and says why; local time follows the record's offsets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "client/linkmond-client.h"
#include "platform/base.h"
#include "platform/sys_mac.h"
#include "service/messages.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::Child;
using linkmond_test::Pipe;
using linkmond_test::TempDir;

// The exports a host resolves by the interface's version. The library stays
// loaded to the end of the process, as in a host: what it keeps for the
// process's life would count as leaked once unmapped.
template <typename Fn>
Fn exported(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlvsym(lib, name, "LINKMOND_1"));
}

std::string macText(const unsigned char* b, char separator) {
    char text[32];
    if (separator == 0)
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    else
        std::snprintf(text, sizeof text, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", b[0], separator, b[1], separator, b[2],
                      separator, b[3], separator, b[4], separator, b[5]);
    return text;
}

TEST(ExportedInterface, AnotherProcessSeesTheRunningServiceThroughTheRecordOnly) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;

    // The service's process: a host of its own, forked before this process
    // loads the library.
    Pipe ready;
    Pipe stop;
    Child service([&] {
        // (A sanitizer's runtime may have a handler of its own in place.)
        struct sigaction busBefore {};
        ASSERT_EQ(sigaction(SIGBUS, nullptr, &busBefore), 0);
        void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto start = exported<void* (*)(bool)>(lib, "startService");
        auto stopService = exported<void (*)()>(lib, "stopService");
        auto running = exported<int (*)()>(lib, "netServiceRuning");
        ASSERT_TRUE(start && stopService && running);
        ASSERT_NE(start(true), nullptr);
        ready.send(running() != 0 ? 1 : 0);
        // A fault on a cut-short record is the host's to handle.
        struct sigaction bus {};
        ASSERT_EQ(sigaction(SIGBUS, nullptr, &bus), 0);
        EXPECT_EQ(bus.sa_handler, busBefore.sa_handler) << "the library installed a SIGBUS handler of its own";
        stop.closeWrite();
        stop.waitForClose();
        stopService();
    });
    ready.closeWrite();
    std::uint64_t runningThere = 0;
    ASSERT_TRUE(ready.receive(&runningThere)) << "the service's process did not start";
    EXPECT_EQ(runningThere, 1u) << "startService(true) returned before the record held its task";

    // Octets another component stored in the record's mac (the library's
    // service writes none).
    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    const unsigned char stored[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::memcpy(record.data() + 0x04, stored, 6);

    void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto running = exported<int (*)()>(lib, "netServiceRuning");
    auto count = exported<int (*)()>(lib, "netGetAdapterCount");
    auto list = exported<std::list<AdapterEntry> (*)()>(lib, "netGetAdapterList");
    auto mac = exported<const char* (*)(char)>(lib, "netGetMACText");
    ASSERT_TRUE(running && count && list && mac);

    EXPECT_NE(running(), 0) << "the other process's service counts as running here";
    EXPECT_EQ(count(), 0) << "the adapter list is only the service's process's";
    EXPECT_TRUE(list().empty());
    const char* first = mac(0);
    EXPECT_STREQ(first, "0a1b2c3d4e5f") << "while the service runs: the record's octets";
    const char* second = mac(':');
    EXPECT_STREQ(second, "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(first, second) << "one buffer, overwritten by the next call";

    stop.closeWrite();  // the service's process goes on to stop
    ASSERT_EQ(service.wait(), 0);

    EXPECT_EQ(running(), 0) << "the stored task ended with the service";
    const unsigned char* own = sysGetMAC();
    EXPECT_EQ(mac(0), macText(own, 0)) << "without a service: this machine's own address";
    EXPECT_EQ(mac('-'), macText(own, '-'));
    EXPECT_EQ(std::memcmp(record.data() + 0x04, stored, 6), 0) << "the record's octets are still there, unused";
}

// Under a service manager (NOTIFY_SOCKET set) the library sends nothing of
// its own accord: readiness after the first cycle, with the status line,
// only when the host set LINKMOND_NOTIFY=1. Each case is a host process of
// its own with a runtime directory of its own, side by side.
TEST(ExportedInterface, TheServiceManagerHearsFromTheLibraryOnlyWhenTheHostAsks) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    struct Case {
        const char* notify;  // LINKMOND_NOTIFY, unset when null
        bool told;
    };
    const Case cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
    // A silent case listens for more than a whole interval of the 3 s timer
    // (the first cycle runs at once, so it has had two); a told one as long
    // as a loaded machine may need for its first cycle.
    constexpr auto kQuietFor = std::chrono::milliseconds(4000);
    constexpr auto kToldWithin = std::chrono::seconds(30);

    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<Child>> hosts;
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<TempDir>("linkmond-notify"));
        const std::string root = dirs.back()->path();
        hosts.push_back(std::make_unique<Child>([&c, root, kQuietFor, kToldWithin] {
            setenv("LINKMOND_RUNTIME_DIR", (root + "/run").c_str(), 1);
            setenv("LINKMOND_CONFIG_DIR", (root + "/etc").c_str(), 1);
            if (c.notify != nullptr)
                setenv("LINKMOND_NOTIFY", c.notify, 1);
            else
                unsetenv("LINKMOND_NOTIFY");
            unsetenv("WATCHDOG_USEC");
            const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(manager, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = root + "/notify";
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
            setenv("NOTIFY_SOCKET", path.c_str(), 1);

            void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(lib, nullptr) << dlerror();
            auto start = exported<void* (*)(bool)>(lib, "startService");
            auto stopService = exported<void (*)()>(lib, "stopService");
            ASSERT_TRUE(start && stopService);
            ASSERT_NE(start(true), nullptr);
            std::string heard;
            const auto until = std::chrono::steady_clock::now() + (c.told ? kToldWithin : kQuietFor);
            while (heard.empty() && std::chrono::steady_clock::now() < until) {
                pollfd p{manager, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char buffer[4096];
                const ssize_t n = recv(manager, buffer, sizeof buffer, 0);
                if (n > 0) heard.assign(buffer, static_cast<std::size_t>(n));
            }
            stopService();
            close(manager);
            const std::string name = c.notify != nullptr ? c.notify : "(unset)";
            if (c.told) {
                EXPECT_EQ(heard.rfind("READY=1\nSTATUS=", 0), 0u) << "LINKMOND_NOTIFY=" << name << ": " << heard;
            } else {
                EXPECT_EQ(heard, "") << "LINKMOND_NOTIFY=" << name;
            }
        }));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const char* notify = cases[i].notify;
        EXPECT_EQ(hosts[i]->wait(), 0) << "LINKMOND_NOTIFY=" << (notify != nullptr ? notify : "(unset)");
    }
}

// The wire format as linkmond-client.h gives it, against the exported
// posts: a listening socket named "m-" and 16 hex digits in the group's
// directory is a member, and each post reaches it as one 24-byte packet in
// host byte order. The client library's own member sits beside it under a
// name of the same form.
TEST(ExportedInterface, PostsReachAMemberMadeFromTheWireFormatAlone) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    const std::string groupDir = dirs.runtimeDir() + "/groups/networkGroup";
    ASSERT_EQ(mkdir(dirs.runtimeDir().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dirs.runtimeDir() + "/groups").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(groupDir.c_str(), 0700), 0);

    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = groupDir + "/m-00000000c0ffee17";
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 8), 0);

    char error[256] = "";
    linkmond_client* client = linkmond_client_join("networkGroup", nullptr, error, sizeof error);
    ASSERT_NE(client, nullptr) << error;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(groupDir)) names.push_back(e.path().filename());
    ASSERT_EQ(names.size(), 2u) << "ours and the client's, nothing half-made";
    for (const std::string& name : names) EXPECT_TRUE(std::regex_match(name, std::regex("m-[0-9a-f]{16}"))) << name;

    void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto post = exported<int (*)(std::uint32_t, std::uint32_t, std::int32_t)>(lib, "PostNetworkGroupMessage");
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post(0xB0002, 0x11223344, -2), 2);

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the poster never connected";
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    pollfd q{connection, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 5000), 1);
    std::uint8_t packet[64] = {};
    ASSERT_EQ(recv(connection, packet, sizeof packet, 0), 24) << "one packet of 24 bytes";
    std::uint32_t magic, message, wParam, reserved;
    std::uint16_t version, size;
    std::int32_t lParam;
    std::memcpy(&magic, packet + 0, 4);
    std::memcpy(&version, packet + 4, 2);
    std::memcpy(&size, packet + 6, 2);
    std::memcpy(&message, packet + 8, 4);
    std::memcpy(&wParam, packet + 12, 4);
    std::memcpy(&lParam, packet + 16, 4);
    std::memcpy(&reserved, packet + 20, 4);
    EXPECT_EQ(magic, 0x504d474cu);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(message, 0xB0002u);
    EXPECT_EQ(wParam, 0x11223344u);
    EXPECT_EQ(lParam, -2);
    EXPECT_EQ(reserved, 0u);

    linkmond_message got{};
    for (int i = 0; i < 100 && linkmond_client_next(client, &got) == 0; ++i) {
        pollfd c{linkmond_client_fd(client), POLLIN, 0};
        poll(&c, 1, 50);
    }
    EXPECT_EQ(got.message, 0xB0002u);
    EXPECT_EQ(got.wParam, 0x11223344u);
    EXPECT_EQ(got.lParam, -2);
    linkmond_client_leave(client);
    close(connection);
    close(listener);
}

// A start the library refuses still hands out the handle, and the reason
// goes where every line of the library goes (here LINKMOND_LOG_FILE). With
// another service writing the record, that one's task stays in it.
TEST(ExportedInterface, ARefusedStartHandsOutTheHandleAndLogsWhy) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    // Starts the service in a host process of its own; whether it then
    // counts as running.
    auto startIn = [](const std::string& runtimeDir, const std::string& logFile) {
        Pipe answer;
        Child host([&] {
            setenv("LINKMOND_RUNTIME_DIR", runtimeDir.c_str(), 1);
            setenv("LINKMOND_LOG_FILE", logFile.c_str(), 1);
            void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(lib, nullptr) << dlerror();
            auto start = exported<void* (*)(bool)>(lib, "startService");
            auto stopService = exported<void (*)()>(lib, "stopService");
            auto running = exported<int (*)()>(lib, "netServiceRuning");
            ASSERT_TRUE(start && stopService && running);
            EXPECT_NE(start(true), nullptr) << "the handle is handed out all the same";
            answer.send(running() != 0 ? 1 : 0);
            stopService();
        });
        answer.closeWrite();
        std::uint64_t running = 2;
        EXPECT_TRUE(answer.receive(&running));
        EXPECT_EQ(host.wait(), 0);
        return running;
    };
    auto fileText = [](const std::string& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };

    // An unusable runtime directory: a file stands where a folder must be.
    TempDir blocked;
    const std::string blocker = blocked.write("blocker", "x");
    const std::string log1 = blocked.path() + "/unusable.log";
    EXPECT_EQ(startIn(blocker + "/run", log1), 0u) << "no service runs";
    EXPECT_NE(fileText(log1).find("cannot create"), std::string::npos) << fileText(log1);

    // Another service writes the record.
    Pipe ready;
    Pipe stop;
    Child first([&] {
        void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        ASSERT_NE(exported<void* (*)(bool)>(lib, "startService")(true), nullptr);
        ready.send(1);
        stop.waitForClose();
        exported<void (*)()>(lib, "stopService")();
    });
    ready.closeWrite();
    std::uint64_t started = 0;
    ASSERT_TRUE(ready.receive(&started));
    const std::string log2 = blocked.path() + "/second.log";
    EXPECT_EQ(startIn(dirs.runtimeDir(), log2), 1u) << "the first service's task is still the record's";
    EXPECT_NE(fileText(log2).find("process " + std::to_string(first.pid())), std::string::npos) << fileText(log2);
    stop.closeWrite();
    EXPECT_EQ(first.wait(), 0);
}

// Drops CAP_SYS_TIME from this process (a forked child) for good; true
// when the kernel now refuses every clock setting here.
bool dropClockCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) return false;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        unsigned long long caps = 0;
        if (std::sscanf(line.c_str(), "CapEff: %llx", &caps) == 1) return (caps & (1ULL << CAP_SYS_TIME)) == 0;
    }
    return false;
}

// The C++ exports as a host calls them: local time is the system time plus
// the record's two offsets, read at each call; a setting the system refuses
// returns false and is announced all the same. The clock is never set: the
// setting runs in a child without the capability, and asks for the time it
// is anyway.
TEST(ExportedInterface, LocalTimeFollowsTheRecordsOffsetsAndARefusedSettingSaysSo) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto localTime = exported<chTime (*)()>(lib, "timeGetLocalTime");
    auto setLocalTime = exported<bool (*)(const chTime&)>(lib, "timeSetLocalTime");
    ASSERT_TRUE(localTime && setLocalTime);

    constexpr std::int64_t kSecond = 1000000;
    auto shiftNow = [&] {
        const chTime before = chTime::getSystemTime();
        const chTime local = localTime();
        const chTime after = chTime::getSystemTime();
        return std::make_pair((local - after).microseconds(), (local - before).microseconds());
    };
    auto within = [&](std::int64_t seconds) {
        const auto [low, high] = shiftNow();
        return low <= seconds * kSecond && seconds * kSecond <= high;
    };
    EXPECT_TRUE(within(28800)) << "a new record: eight hours";
    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    const std::int32_t extra = -3600;
    const std::int32_t zone = 600;
    std::memcpy(record.data() + 0xC0, &extra, 4);
    std::memcpy(record.data() + 0xC4, &zone, 4);
    EXPECT_TRUE(within(-3000)) << "offsets written by another component count at the next call";

    const int rc = linkmond_test::runInChild([&] {
        if (!dropClockCapability()) _exit(77);
        linkmond_test::GroupInbox time(TIME_GROUP_NAME);
        EXPECT_FALSE(setLocalTime(localTime())) << "the system refused: the clock was not set";
        EXPECT_EQ(time.waitFor(2),
                  (std::vector<linkmond_test::GroupMessage>{{MSG_TIME_CHANGED, 0, 0}, {MSG_STATUS_CHANGED, 0, 0}}));
    });
    if (rc == 77) GTEST_SKIP() << "cannot drop CAP_SYS_TIME here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
