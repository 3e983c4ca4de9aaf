// liblinkmond-client: one group membership, read by its caller (see
// linkmond-client.h for the protocol and the rule on who may post).
//
// Everything runs on the caller's thread: an epoll set holds the listening
// socket and the posters' connections, and linkmond_client_next takes what is
// ready without waiting.
#include "client/linkmond-client.h"
#include "host/linux/peer_group.h"
#include "platform/mapping_guard.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

struct linkmond_client {
    int epollFd = -1;
    int listenFd = -1;
    // Wakes the caller when a listener paused for want of descriptors may
    // accept again.
    int resumeFd = -1;
    struct Connection {
        int fd;
        uid_t peer;  // who connected
    };
    std::vector<Connection> connections;
    // Whose posts are taken: besides root and ourselves, members of this
    // group when the group directory is root's and open to it.
    platform::linux_peer::PostingRule rule;
    bool listenerPaused = false;
    long pauseMs = 0;  // the current back-off; doubles while accepting keeps failing
    std::string dirPath;
    std::string socketPath;
};

namespace {

constexpr std::uint32_t kMagic = 0x504d474c;
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kPacketSize = 24;
constexpr std::size_t kMaxGroupName = 64;

void say(char* error, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(char* error, std::size_t size, const char* format, ...) {
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, size, format, args);
    va_end(args);
}

bool validGroupName(const char* name) {
    const std::size_t n = std::strlen(name);
    if (n == 0 || n > kMaxGroupName || name[0] == '.') return false;
    return std::all_of(name, name + n, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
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

std::string randomHex16() {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        v = (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(time(nullptr));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

constexpr long kFirstPauseMs = 50;
constexpr long kLongestPauseMs = 2000;

void watchListener(linkmond_client* c, bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
    ev.data.fd = c->listenFd;
    epoll_ctl(c->epollFd, EPOLL_CTL_MOD, c->listenFd, &ev);
}

// Out of descriptors (or memory) a pending connection keeps the listener
// readable, and a caller that polls our descriptor would spin. The listener
// rests until a connection closes or the back-off timer fires, each failed
// retry waiting twice as long.
void pauseListener(linkmond_client* c) {
    c->pauseMs = c->pauseMs == 0 ? kFirstPauseMs : std::min(c->pauseMs * 2, kLongestPauseMs);
    itimerspec when{};
    when.it_value.tv_sec = c->pauseMs / 1000;
    when.it_value.tv_nsec = (c->pauseMs % 1000) * 1000000;
    if (timerfd_settime(c->resumeFd, 0, &when, nullptr) != 0) return;  // keeps it readable: no worse than before
    watchListener(c, false);
    c->listenerPaused = true;
}

void resumeListener(linkmond_client* c) {
    if (!c->listenerPaused) return;
    std::uint64_t expirations = 0;
    (void)!read(c->resumeFd, &expirations, sizeof expirations);
    itimerspec off{};
    timerfd_settime(c->resumeFd, 0, &off, nullptr);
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
    c->connections.erase(
        std::remove_if(c->connections.begin(), c->connections.end(), [fd](const auto& k) { return k.fd == fd; }),
        c->connections.end());
    // A descriptor is free again.
    resumeListener(c);
}

void acceptAll(linkmond_client* c) {
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(c->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseListener(c);
            return;  // EAGAIN, or a connection that went away
        }
        c->pauseMs = 0;
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        const bool accepted = known && platform::linux_peer::connectionAccepted(fd, cred, c->rule);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (!accepted || epoll_ctl(c->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        try {
            c->connections.push_back({fd, cred.uid});
        } catch (...) {
            epoll_ctl(c->epollFd, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
        }
    }
}

// 1 with a message, 0 for nothing (more may follow), -1 when the connection
// is done.
int readPacket(linkmond_client* c, int fd, linkmond_message* out) {
    std::uint8_t buf[kPacketSize + 8];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (got == 0) return -1;
    const ucred* cred = nullptr;
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h != nullptr; h = CMSG_NXTHDR(&mh, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS && h->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            cred = reinterpret_cast<const ucred*>(CMSG_DATA(h));
        } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            // No poster has a reason to send descriptors; keep none.
            const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(h) + k * sizeof(int), sizeof(int));
                close(passed);
            }
        }
    }
    // The connection was accepted for its peer; each packet must still come
    // from an accepted sender (a descriptor can be handed on).
    if (cred == nullptr || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return 0;
    if (!platform::linux_peer::packetAccepted(*cred, connectionPeer(c, fd), c->rule)) return 0;
    if (static_cast<std::size_t>(got) != kPacketSize) return 0;
    std::uint32_t magic = 0;
    std::uint16_t version = 0;
    std::uint16_t size = 0;
    std::memcpy(&magic, buf + 0, 4);
    std::memcpy(&version, buf + 4, 2);
    std::memcpy(&size, buf + 6, 2);
    if (magic != kMagic || version != kVersion || size != kPacketSize) return 0;
    std::memcpy(&out->message, buf + 8, 4);
    std::memcpy(&out->wParam, buf + 12, 4);
    std::memcpy(&out->lParam, buf + 16, 4);
    return 1;
}

void removeFiles(linkmond_client* c) {
    if (!c->socketPath.empty()) unlink(c->socketPath.c_str());
    if (!c->dirPath.empty()) rmdir(c->dirPath.c_str());  // only when we were the last member
}

void destroy(linkmond_client* c) {
    removeFiles(c);
    for (const auto& k : c->connections) close(k.fd);
    if (c->listenFd >= 0) close(c->listenFd);
    if (c->resumeFd >= 0) close(c->resumeFd);
    if (c->epollFd >= 0) close(c->epollFd);
    delete c;
}

linkmond_client* join(const char* group, const char* runtimeDir, std::string* why) {
    if (group == nullptr || !validGroupName(group)) {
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
    c->epollFd = epoll_create1(EPOLL_CLOEXEC);
    c->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c->resumeFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int on = 1;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.fd = c->resumeFd;
    if (c->epollFd < 0 || c->listenFd < 0 || c->resumeFd < 0 ||
        setsockopt(c->listenFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        epoll_ctl(c->epollFd, EPOLL_CTL_ADD, c->resumeFd, &timer) != 0) {
        *why = std::string("cannot make the member socket: ") + std::strerror(errno);
        const int err = errno;
        destroy(c);
        errno = err;
        return nullptr;
    }

    const std::string id = randomHex16();
    const std::string dir = groups + "/" + group;
    const std::string temp = dir + "/.t-" + id;
    const std::string final = dir + "/m-" + id;
    bool bound = false;
    // The last member may remove the directory between our mkdir and bind.
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
        if (!useDirectory(dir, true, &st, why)) {
            const int err = errno;
            destroy(c);
            errno = err;
            return nullptr;
        }
        sockaddr_un addr{};
        if (temp.size() >= sizeof addr.sun_path) {
            *why = temp + ": the path is too long for a socket";
            destroy(c);
            errno = ENAMETOOLONG;
            return nullptr;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);
        if (bind(c->listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            bound = true;
        } else if (errno != ENOENT) {
            *why = temp + ": bind: " + std::strerror(errno);
            const int err = errno;
            destroy(c);
            errno = err;
            return nullptr;
        }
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
    const mode_t mode = c->rule.shared ? 0660 : 0600;
    if (!bound || chmod(temp.c_str(), mode) != 0 || listen(c->listenFd, SOMAXCONN) != 0 ||
        epoll_ctl(c->epollFd, EPOLL_CTL_ADD, c->listenFd, &ev) != 0 || rename(temp.c_str(), final.c_str()) != 0) {
        *why = bound ? temp + ": " + std::strerror(errno) : dir + ": keeps disappearing";
        const int err = bound ? errno : EAGAIN;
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
            if (fd == client->resumeFd) {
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
