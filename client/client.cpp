// liblinkmond-client: one group membership, read by its caller (see
// linkmond-client.h for the protocol and the rule on who may post).
//
// Everything runs on the caller's thread: an epoll set holds the listening
// socket and the posters' connections, and linkmond_client_next takes what is
// ready without waiting.
#include "client/linkmond-client.h"
#include "host/common/group_wire.h"
#include "host/common/setting_value.h"
#include "host/linux/member_listener.h"
#include "host/linux/peer_group.h"
#include "platform/mapping_guard.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

struct linkmond_client {
    int epollFd = -1;
    int listenFd = -1;
    // Wakes the caller when a listener paused for want of descriptors may
    // accept again.
    platform::member_listener::PauseTimer resume;
    struct Connection {
        int fd;
        uid_t peer;  // who connected
    };
    std::vector<Connection> connections;
    // Whose posts are taken: besides root and ourselves, members of this
    // group when the group directory is root's and open to it.
    platform::linux_peer::PostingRule rule;
    bool listenerPaused = false;
    std::string group;
    std::string dirPath;
    std::string socketPath;
    uid_t lastSender = static_cast<uid_t>(-1);
    linkmond_client_report_fn report = nullptr;
    void* reportContext = nullptr;
};

namespace {

namespace wire = platform::group_wire;
namespace listener = platform::member_listener;

void say(char* error, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(char* error, std::size_t size, const char* format, ...) {
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, size, format, args);
    va_end(args);
}

// --- What the process's memberships may hold, together
//
// The same settings as the daemon's, read once per process: a flood of
// connections costs this process no more than its share of descriptors,
// however many memberships it has.

struct Budget {
    std::mutex mu;
    listener::Limits limits;
    listener::ConnectionBounds bounds{{"the process holds LINKMOND_MAX_CONNECTIONS connections",
                                       "that user holds LINKMOND_MAX_CONNECTIONS_PER_USER connections"}};
    // Settings that were no positive number, said once to the first caller
    // that takes reports.
    std::vector<std::string> settingWarnings;  // guarded by mu
};

std::size_t limitFromEnvironment(const char* name, std::size_t fallback, std::vector<std::string>* warnings) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    std::size_t n = 0;
    if (!platform::positiveCount(v, &n)) {
        warnings->push_back(std::string(name) + "=" + v + " is not a positive number; using " +
                            std::to_string(fallback));
        return fallback;
    }
    return n;
}

// Never destroyed: a membership may be left while the process exits.
Budget& budget() {
    static Budget* b = [] {
        auto* made = new Budget;
        listener::Limits& l = made->limits;
        l.maxConnections = limitFromEnvironment("LINKMOND_MAX_CONNECTIONS", l.maxConnections, &made->settingWarnings);
        l.maxConnectionsPerUser =
            limitFromEnvironment("LINKMOND_MAX_CONNECTIONS_PER_USER", l.maxConnectionsPerUser, &made->settingWarnings);
        l.reservedDescriptors =
            limitFromEnvironment("LINKMOND_RESERVED_FDS", l.reservedDescriptors, &made->settingWarnings);
        return made;
    }();
    return *b;
}

void reportLine(const linkmond_client* c, int level, const std::string& text) {
    if (c->report != nullptr) c->report(c->reportContext, level, text.c_str());
}

std::string defaultRuntimeDirectory() {
    if (const char* v = std::getenv("LINKMOND_RUNTIME_DIR"); v != nullptr && *v != '\0') return v;
    struct stat st {};
    if (geteuid() == 0 || (lstat("/run/linkmond", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0))
        return "/run/linkmond";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') return std::string(x) + "/linkmond";
    return "/tmp/linkmond-" + std::to_string(geteuid());
}

// Empty when the directory may be used; otherwise why not.
std::string refusalOf(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory (or is a symlink)";
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return path + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor us";
    }
    if ((st.st_mode & S_IWOTH) != 0) return path + " is writable by every user";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_uid != 0) return path + " is writable by its group";
    return {};
}

// Creates the directory when missing (mode 0700, as the library does), then
// checks it. With `st` filled on success.
bool useDirectory(const std::string& path, bool create, struct stat* st, std::string* why) {
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (lstat(path.c_str(), st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    *why = refusalOf(path, *st);
    if (!why->empty()) errno = EPERM;
    return why->empty();
}

void watchListener(linkmond_client* c, bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
    ev.data.fd = c->listenFd;
    epoll_ctl(c->epollFd, EPOLL_CTL_MOD, c->listenFd, &ev);
}

// Out of descriptors (or memory) a pending connection keeps the listener
// readable, and a caller that polls our descriptor would spin. The listener
// rests until a connection closes or its rest is over.
void pauseListener(linkmond_client* c, long ms) {
    if (!c->resume.arm(ms)) return;  // keeps it readable: no worse than before
    watchListener(c, false);
    c->listenerPaused = true;
}

void resumeListener(linkmond_client* c) {
    if (!c->listenerPaused) return;
    c->resume.disarm();
    watchListener(c, true);
    c->listenerPaused = false;
}

uid_t connectionPeer(const linkmond_client* c, int fd) {
    for (const auto& k : c->connections) {
        if (k.fd == fd) return k.peer;
    }
    return static_cast<uid_t>(-1);
}

bool isConnection(const linkmond_client* c, int fd) {
    return std::any_of(c->connections.begin(), c->connections.end(), [fd](const auto& k) { return k.fd == fd; });
}

void dropConnection(linkmond_client* c, int fd) {
    epoll_ctl(c->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    const auto gone =
        std::find_if(c->connections.begin(), c->connections.end(), [fd](const auto& k) { return k.fd == fd; });
    if (gone != c->connections.end()) {
        {
            std::lock_guard<std::mutex> lock(budget().mu);
            budget().bounds.released(gone->peer);
        }
        c->connections.erase(gone);
    }
    // A descriptor is free again.
    resumeListener(c);
}

void acceptAll(linkmond_client* c) {
    Budget& b = budget();
    listener::ConnectionBounds::Outcome outcome;
    {
        std::lock_guard<std::mutex> lock(b.mu);
        outcome = b.bounds.acceptPending(c->listenFd, c->group, c->rule, b.limits, [c](int fd, uid_t peer) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (epoll_ctl(c->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                return false;
            }
            try {
                c->connections.push_back({fd, peer});
            } catch (...) {
                epoll_ctl(c->epollFd, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                return false;
            }
            return true;
        });
    }
    // Outside the lock: the caller's report function may use other clients.
    for (const auto& line : outcome.lines) reportLine(c, line.level, line.text);
    if (outcome.pauseMs != 0) pauseListener(c, outcome.pauseMs);
}

// 1 with a message, 0 for nothing (more may follow), -1 when the connection
// is done.
int readPacket(linkmond_client* c, int fd, linkmond_message* out) {
    wire::Message msg;
    uid_t sender = 0;
    switch (listener::receivePacket(fd, connectionPeer(c, fd), c->rule, &msg, &sender)) {
    case listener::Received::Message:
        out->message = msg.message;
        out->wParam = msg.wParam;
        out->lParam = msg.lParam;
        c->lastSender = sender;
        return 1;
    case listener::Received::Closed: return -1;
    default: return 0;  // nothing now, or dropped
    }
}

void removeFiles(linkmond_client* c) {
    if (!c->socketPath.empty()) unlink(c->socketPath.c_str());
    if (!c->dirPath.empty()) rmdir(c->dirPath.c_str());  // only when we were the last member
}

void destroy(linkmond_client* c) {
    removeFiles(c);
    if (!c->connections.empty()) {
        std::lock_guard<std::mutex> lock(budget().mu);
        for (const auto& k : c->connections) {
            close(k.fd);
            budget().bounds.released(k.peer);
        }
    }
    if (c->listenFd >= 0) close(c->listenFd);
    if (c->epollFd >= 0) close(c->epollFd);
    delete c;
}

linkmond_client* join(const char* group, const char* runtimeDir, std::string* why) {
    if (group == nullptr || !wire::validGroupName(group)) {
        *why = std::string("invalid group name \"") + (group != nullptr ? group : "(null)") + "\"";
        errno = EINVAL;
        return nullptr;
    }
    const std::string runtime = runtimeDir != nullptr && *runtimeDir != '\0' ? runtimeDir : defaultRuntimeDirectory();
    struct stat st {};
    if (!useDirectory(runtime, false, &st, why)) return nullptr;
    const std::string groups = runtime + "/groups";
    if (!useDirectory(groups, true, &st, why)) return nullptr;
    // In root's groups only root makes a group: one of ours there would hold
    // the name against its service.
    if (st.st_uid == 0 && geteuid() != 0 && access((groups + "/" + group).c_str(), F_OK) != 0) {
        *why = std::string("the system instance has no group \"") + group + "\" (only its service makes groups)";
        errno = ENOENT;
        return nullptr;
    }

    auto* c = new (std::nothrow) linkmond_client;
    if (c == nullptr) {
        *why = "out of memory";
        errno = ENOMEM;
        return nullptr;
    }
    c->group = group;
    c->epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.fd = c->resume.fd();
    if (c->epollFd < 0 || c->resume.fd() < 0 || epoll_ctl(c->epollFd, EPOLL_CTL_ADD, c->resume.fd(), &timer) != 0) {
        *why = std::string("cannot make the member socket: ") + std::strerror(errno);
        const int err = errno;
        destroy(c);
        errno = err;
        return nullptr;
    }
    c->listenFd = listener::openMemberSocket(why);
    if (c->listenFd < 0) {
        *why = "cannot make the member socket: " + *why;
        const int err = errno;
        destroy(c);
        errno = err;
        return nullptr;
    }

    const std::uint64_t id = listener::randomMemberId();
    const std::string dir = groups + "/" + group;
    const std::string temp = dir + "/" + wire::stagingName(id);
    const std::string final = dir + "/" + wire::memberName(id);
    if (!listener::bindInGroup(
            c->listenFd, dir, wire::stagingName(id),
            [&](std::string* reason) { return useDirectory(dir, true, &st, reason); }, why)) {
        const int err = errno;
        destroy(c);
        errno = err;
        return nullptr;
    }
    c->dirPath = dir;
    c->socketPath = temp;
    c->rule.self = geteuid();
    c->rule.shared = st.st_uid == 0 && (st.st_mode & S_IWGRP) != 0;
    c->rule.group = st.st_gid;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = c->listenFd;
    // Members of the posting group must be able to connect; others never.
    bool ready = listener::startListening(c->listenFd, temp, c->rule.shared, why);
    if (ready &&
        (epoll_ctl(c->epollFd, EPOLL_CTL_ADD, c->listenFd, &ev) != 0 || rename(temp.c_str(), final.c_str()) != 0)) {
        *why = temp + ": " + std::strerror(errno);
        ready = false;
    }
    if (!ready) {
        const int err = errno;
        destroy(c);
        errno = err;
        return nullptr;
    }
    c->socketPath = final;
    return c;
}

}  // namespace

extern "C" {

linkmond_client* linkmond_client_join(const char* group, const char* runtime_dir, char* error, size_t error_size) {
    std::string why;
    linkmond_client* c = nullptr;
    try {
        c = join(group, runtime_dir, &why);
    } catch (...) {
        why = "out of memory";
        errno = ENOMEM;
    }
    if (c == nullptr) {
        const int err = errno;
        say(error, error_size, "%s", why.c_str());
        errno = err;
    }
    return c;
}

int linkmond_client_fd(const linkmond_client* client) { return client != nullptr ? client->epollFd : -1; }

int linkmond_client_next(linkmond_client* client, linkmond_message* out) {
    if (client == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Bounded: a flood of malformed packets cannot keep the caller here.
    for (int round = 0; round < 64; ++round) {
        epoll_event events[16];
        const int n = epoll_wait(client->epollFd, events, 16, 0);
        if (n < 0) return errno == EINTR ? 0 : -1;
        if (n == 0) return 0;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == client->listenFd) {
                acceptAll(client);
                continue;
            }
            if (fd == client->resume.fd()) {
                resumeListener(client);
                continue;
            }
            if (!isConnection(client, fd)) continue;  // dropped earlier in this round
            const int got = readPacket(client, fd, out);
            if (got == 1) return 1;
            if (got < 0) dropConnection(client, fd);
        }
    }
    return 0;
}

uint32_t linkmond_client_sender(const linkmond_client* client) {
    return client != nullptr ? static_cast<uint32_t>(client->lastSender) : UINT32_MAX;
}

void linkmond_client_set_report(linkmond_client* client, linkmond_client_report_fn report, void* context) {
    if (client == nullptr) return;
    client->report = report;
    client->reportContext = context;
    if (report == nullptr) return;
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(budget().mu);
        pending.swap(budget().settingWarnings);
    }
    for (const std::string& text : pending) report(context, 3, text.c_str());
}

void linkmond_client_leave(linkmond_client* client) {
    if (client != nullptr) destroy(client);
}

int linkmond_client_guard_record(void) {
    try {
        if (platform::guardShrinkingMappings("networkData")) return 0;
        errno = EINVAL;
    } catch (...) {
        errno = ENOMEM;
    }
    return -1;
}

unsigned long long linkmond_client_record_faults(void) { return platform::shrunkMappingFaults(); }

int linkmond_client_reattach_record(void) { return platform::reattachShrunkMappings(); }

}  // extern "C"
