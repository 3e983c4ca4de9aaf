// A second process for the thread-group tests.
//
//   group_helper member <group>...     joins the groups, prints "ready", then
//                                      one line per message: group hex w l;
//                                      leaves and exits when stdin closes
//   group_helper first-post-race <n>   n threads make their first posts at
//                                      once; prints "constructed <count>"
//   group_helper local-offset          prints whether a record could be had
//                                      and local time minus system time, in
//                                      whole seconds
//   group_helper exit-while-leaving <n>
//                                      joins n members of "exiting", prints
//                                      "ready" and exits while a thread of
//                                      its own is leaving them
//   group_helper flood <group> <number> <n>
//                                      posts the message n times back to back
//                                      and prints "reached <members summed>"
//   group_helper foreign-send <path> <uid>
//                                      connects to a member socket, becomes
//                                      uid, sends one well-formed message
//                                      (Linux only)
//   group_helper handoff-send <path> <uid> <gid> <group> <outsider>
//                                      (root) connects to a member socket as
//                                      uid:gid in the supplementary group,
//                                      then becomes outsider (no groups) and
//                                      sends one well-formed message
//   group_helper hold-connections <path> <n> <seconds>
//                                      opens n connections to a member
//                                      socket, prints "held K" for those
//                                      still open once that number stays the
//                                      same for a second, holds them
//   group_helper plant-sockets <dir> <n> <seconds>
//                                      binds n listening sockets named as
//                                      members in dir, never accepts, prints
//                                      "planted n", holds them
//   group_helper burst <group> <n>     posts n messages 0xF00D back to back,
//                                      prints "reached <sum>"
#if !defined(_WIN32)
#include <grp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/thread_group.h"
#include "service/notify.h"
#include "state/shared_net_info.h"
#include "time/local_time.h"

namespace {

std::mutex outMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int member(int argc, char** argv) {
    std::vector<std::unique_ptr<chThreadGroupMember>> members;
    for (int i = 2; i < argc; ++i) {
        auto m = std::make_unique<chThreadGroupMember>();
        const std::string group = argv[i];
        std::string error;
        if (!m->JoinThreadGroup(
                group,
                [group](const msgObject& msg) {
                    char buf[128];
                    std::snprintf(buf, sizeof buf, "%s %x %u %d", group.c_str(), msg.message, msg.wParam, msg.lParam);
                    say(buf);
                },
                &error)) {
            say("error " + error);
            return 1;
        }
        members.push_back(std::move(m));
    }
    say("ready");
    while (std::fgetc(stdin) != EOF) {}
    members.clear();
    say("left");
    return 0;
}

int firstPostRace(int threads) {
    const auto before = platform::threadGroupCounters().snapshotsConstructed;
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&start, i] {
            start.arrive_and_wait();
            if (i % 2 == 0) {
                postNetworkGroupMessage(1, 2, 3);
            } else {
                postTimeGroupMessage(1, 2, 3);
            }
        });
    }
    for (auto& t : pool) t.join();
    const auto after = platform::threadGroupCounters().snapshotsConstructed;
    say("constructed " + std::to_string(after - before));
    return 0;
}

int localOffset() {
    const chTime before = chTime::getSystemTime();
    const chTime local = local_time::timeGetLocalTime();
    const chTime after = chTime::getSystemTime();
    // The shift is whole seconds and lies between the two brackets, which
    // are far less than a second apart.
    const std::int64_t low = (local - after).microseconds();
    const std::int64_t high = (local - before).microseconds();
    const std::int64_t seconds = high >= 0 ? high / 1000000 : -((-high + 999999) / 1000000);
    const bool consistent = low <= seconds * 1000000 && seconds * 1000000 <= high;
    say(std::string("record ") + (getSharedNetInfo() != nullptr ? "yes" : "none") + " offset " +
        (consistent ? std::to_string(seconds) : "?"));
    return 0;
}

int exitWhileLeaving(int n) {
    // Never destroyed: the leaving thread may still use them during exit.
    static auto* members = new std::vector<std::unique_ptr<chThreadGroupMember>>;
    for (int i = 0; i < n; ++i) {
        members->push_back(std::make_unique<chThreadGroupMember>());
        if (!members->back()->JoinThreadGroup("exiting", [](const msgObject&) {})) {
            say("error join");
            return 1;
        }
    }
    std::atomic<bool> started{false};
    std::thread([&started] {
        started = true;
        for (auto& m : *members) m->LeaveThreadGroup();
    }).detach();
    while (!started.load()) std::this_thread::yield();
    say("ready");
    return 0;
}

#if !defined(_WIN32)
int foreignSend(const char* path, const char* uidText) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        say(std::string("error connect: ") + std::strerror(errno));
        return 1;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    if (setresuid(uid, uid, uid) != 0) {
        say(std::string("error setresuid: ") + std::strerror(errno));
        return 1;
    }
    // The same bytes a poster sends; the kernel attaches our new uid.
    unsigned char packet[24] = {};
    const std::uint32_t magic = 0x504d474c;
    const std::uint16_t version = 1;
    const std::uint16_t size = 24;
    const std::uint32_t message = 0xF00D;
    std::memcpy(packet, &magic, 4);
    std::memcpy(packet + 4, &version, 2);
    std::memcpy(packet + 6, &size, 2);
    std::memcpy(packet + 8, &message, 4);
    if (send(fd, packet, sizeof packet, 0) != static_cast<ssize_t>(sizeof packet)) {
        say(std::string("error send: ") + std::strerror(errno));
        return 1;
    }
    say("sent");
    return 0;
}

void wellFormed(unsigned char (&packet)[24], std::uint32_t message) {
    std::memset(packet, 0, sizeof packet);
    const std::uint32_t magic = 0x504d474c;
    const std::uint16_t version = 1;
    const std::uint16_t size = 24;
    std::memcpy(packet, &magic, 4);
    std::memcpy(packet + 4, &version, 2);
    std::memcpy(packet + 6, &size, 2);
    std::memcpy(packet + 8, &message, 4);
}

int connectTo(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A member's connection handed to someone outside the group: the peer the
// receiver saw is the member, the packet's sender is not.
int handoffSend(char** argv) {
    const auto number = [](const char* text) { return static_cast<unsigned>(std::strtoul(text, nullptr, 10)); };
    const uid_t uid = number(argv[2]);
    const gid_t gid = number(argv[3]);
    const gid_t group = number(argv[4]);
    const uid_t outsider = number(argv[5]);
    // Saved uid 0 stays, so that we can become the outsider afterwards.
    if (setgroups(1, &group) != 0 || setresgid(gid, gid, 0) != 0 || setresuid(uid, uid, 0) != 0) {
        say(std::string("error become member: ") + std::strerror(errno));
        return 1;
    }
    const int fd = connectTo(argv[1]);
    if (fd < 0) {
        say(std::string("error connect: ") + std::strerror(errno));
        return 1;
    }
    if (setresuid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresgid(outsider, outsider, outsider) != 0 ||
        setresuid(outsider, outsider, outsider) != 0) {
        say(std::string("error become outsider: ") + std::strerror(errno));
        return 1;
    }
    unsigned char packet[24];
    wellFormed(packet, 0xBAD);
    if (send(fd, packet, sizeof packet, 0) != static_cast<ssize_t>(sizeof packet)) {
        say(std::string("error send: ") + std::strerror(errno));
        return 1;
    }
    say("sent");
    return 0;
}

int holdConnections(const char* path, int n, int seconds) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = connectTo(path);
        if (fd >= 0) fds.push_back(fd);
    }
    // Counted once the receiver has dealt with them all: the count has
    // stayed the same for a second (bounded: 20 s).
    const auto countHeld = [&fds] {
        int held = 0;
        for (const int fd : fds) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 0) == 0) ++held;  // nothing to read and not hung up: still open
        }
        return held;
    };
    int held = countHeld();
    for (int steady = 0, round = 0; steady < 4 && round < 80; ++round) {
        usleep(250000);
        const int now = countHeld();
        steady = now == held ? steady + 1 : 0;
        held = now;
    }
    say("held " + std::to_string(held));
    sleep(static_cast<unsigned>(seconds));
    return 0;
}

int plantSockets(const char* dir, int n, int seconds) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        std::uint64_t id = 0;
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return 1;
        char name[32];
        std::snprintf(name, sizeof name, "/m-%016llx", static_cast<unsigned long long>(id));
        const std::string path = std::string(dir) + name;
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
            say(std::string("error plant: ") + std::strerror(errno));
            return 1;
        }
        fds.push_back(fd);
    }
    say("planted " + std::to_string(fds.size()));
    sleep(static_cast<unsigned>(seconds));
    return 0;
}
#endif

int flood(const char* group, const char* number, const char* count) {
    chThreadGroupSnap snap;
    if (snap.OpenThreadGroup(group) != 1) {
        say(std::string("error no group ") + group);
        return 1;
    }
    const auto message = static_cast<std::uint32_t>(std::strtoul(number, nullptr, 0));
    const long n = std::atol(count);
    long reached = 0;
    for (long i = 0; i < n; ++i) reached += std::max(snap.PostGroupMessage(message, 0, 0), 0);
    say("reached " + std::to_string(reached));
    return 0;
}

int burst(const char* group, int n) {
    chThreadGroupSnap snap;
    if (snap.OpenThreadGroup(group) == 0) {
        say("error no group");
        return 1;
    }
    long long reached = 0;
    for (int i = 0; i < n; ++i) reached += snap.PostGroupMessage(0xF00D, static_cast<std::uint32_t>(i), 0);
    say("reached " + std::to_string(reached));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "member" && argc > 2) return member(argc, argv);
    if (mode == "first-post-race" && argc == 3) return firstPostRace(std::atoi(argv[2]));
    if (mode == "local-offset" && argc == 2) return localOffset();
    if (mode == "exit-while-leaving" && argc == 3) return exitWhileLeaving(std::atoi(argv[2]));
    if (mode == "flood" && argc == 5) return flood(argv[2], argv[3], argv[4]);
#if !defined(_WIN32)
    if (mode == "foreign-send" && argc == 4) return foreignSend(argv[2], argv[3]);
    if (mode == "handoff-send" && argc == 7) return handoffSend(argv + 1);
    if (mode == "hold-connections" && argc == 5)
        return holdConnections(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "plant-sockets" && argc == 5) return plantSockets(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
#endif
    if (mode == "burst" && argc == 4) return burst(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: group_helper member <group>... | first-post-race <n> | local-offset |\n"
                 "       exit-while-leaving <n> | foreign-send <path> <uid> |\n"
                 "       handoff-send <path> <uid> <gid> <group> <outsider> |\n"
                 "       hold-connections <path> <n> <seconds> | plant-sockets <dir> <n> <seconds> |\n"
                 "       burst <group> <n> | flood <group> <number> <n>\n");
    return 2;
}
