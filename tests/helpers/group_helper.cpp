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
//   group_helper foreign-send <path> <uid>
//                                      connects to a member socket, becomes
//                                      uid, sends one well-formed message
//                                      (Linux only)
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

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
    while (std::fgetc(stdin) != EOF) {
    }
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
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "member" && argc > 2) return member(argc, argv);
    if (mode == "first-post-race" && argc == 3) return firstPostRace(std::atoi(argv[2]));
    if (mode == "local-offset" && argc == 2) return localOffset();
    if (mode == "exit-while-leaving" && argc == 3) return exitWhileLeaving(std::atoi(argv[2]));
#if !defined(_WIN32)
    if (mode == "foreign-send" && argc == 4) return foreignSend(argv[2], argv[3]);
#endif
    std::fprintf(stderr,
                 "usage: group_helper member <group>... | first-post-race <n> | local-offset |\n"
                 "       exit-while-leaving <n> | foreign-send <path> <uid>\n");
    return 2;
}
