/*
 * Brings a member's socket into its group's directory, takes in posters and reads their packets. A
 * socket passes through openMemberSocket, bindInGroup and startListening in that order, after
 * which acceptPending hands each admitted connection to the owner's keep callback and
 * receivePacket reads from it. The sender is judged twice, once on accept and again on each
 * packet. ConnectionBounds carries its counts, its current pause and the times of its last lines
 * from call to call, so the owner must report each closed connection through released.
 */
#include "host/linux/member_listener.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace platform::member_listener {

namespace {

namespace wire = platform::group_wire;

constexpr std::int64_t kLineIntervalNs = 10'000'000'000;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a line limited to one per interval may be said now; notes it.
bool lineDue(std::int64_t* last, std::int64_t now) {
    // INT64_MIN stands for "never said" and is tested first, because subtracting it from now would
    // overflow.
    if (*last != INT64_MIN && now - *last < kLineIntervalNs) return false;
    *last = now;
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    // The terminating NUL must fit too: with the 108 bytes of sun_path on Linux, a path of 107
    // passes and one of 108 does not.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

}  // namespace

std::uint64_t randomMemberId() {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // Without getrandom the name still has to be unique among live
        // members; pid, time and a counter make it so.
        static std::atomic<std::uint64_t> seq{0};
        // The counter moves the bits from 20 up, so two calls of one process in the same
        // nanosecond still get different ids.
        v = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(monotonicNs()) ^
            (seq.fetch_add(1) << 20);
    }
    return v;
}

bool entryAddress(int dirFd, const std::string& dirPath, const std::string& entry, sockaddr_un* addr, socklen_t* len) {
    // The second form stays short however deep the directory is, but it resolves only in this
    // process and only while dirFd is open.
    return fillAddress(dirPath + "/" + entry, addr, len) ||
           fillAddress("/proc/self/fd/" + std::to_string(dirFd) + "/" + entry, addr, len);
}

int openMemberSocket(std::string* why) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    // Set before the socket can listen, so that even a poster's first packet carries credentials;
    // receivePacket drops a packet without them as Foreign.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        *why = std::string("SO_PASSCRED: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool bindInGroup(int fd, const std::string& dir, const std::string& entry,
                 const std::function<bool(std::string* why)>& makeDir, std::string* why) {
    // Only a directory that went away is worth another try. The bound keeps a directory removed
    // again and again from holding the caller here for good.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!makeDir(why)) return false;
        const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) continue;  // gone again: made again on the next try
        sockaddr_un addr{};
        socklen_t addrLen = 0;
        const bool addressable = entryAddress(dirFd, dir, entry, &addr, &addrLen);
        const int rc = addressable ? bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) : -1;
        // Taken before close, which may change errno; a name too long for both address forms never
        // reached bind, so it gets its own error.
        const int err = addressable ? errno : ENAMETOOLONG;
        close(dirFd);
        if (rc == 0) return true;
        // ENOENT means the directory was removed after it was opened. Any other error, such as an
        // entry that already exists, would only repeat.
        if (err != ENOENT) {
            *why = dir + "/" + entry + ": bind: " + std::strerror(err);
            errno = err;
            return false;
        }
    }
    *why = dir + ": keeps disappearing";
    errno = EAGAIN;
    return false;
}

bool startListening(int fd, const std::string& path, bool shared, std::string* why) {
    // The mode comes first: until listen succeeds no one can connect, so no poster gets in under
    // the mode that bind left. On failure fd stays open and remains the caller's.
    if (chmod(path.c_str(), shared ? 0660 : 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

Received receivePacket(int fd, uid_t connectionPeer, const linux_peer::PostingRule& rule, wire::Message* out,
                       uid_t* sender) {
    // The spare bytes let an overlong packet show as longer than kPacketSize instead of being cut
    // to a plausible length.
    std::uint8_t buf[wire::kPacketSize + 8];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // Close-on-exec is set as descriptors arrive, so that a program started by another thread
    // meanwhile does not inherit them.
    const ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Received::Nothing : Received::Closed;
    if (got == 0) return Received::Closed;
    const ucred* cred = nullptr;
    bool passedDescriptors = false;
    // The whole control data is walked before any verdict, so passed descriptors are closed even
    // when the packet turns out to be foreign.
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h != nullptr; h = CMSG_NXTHDR(&mh, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS && h->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            cred = reinterpret_cast<const ucred*>(CMSG_DATA(h));
        } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            // No poster has a reason to send descriptors: none is kept, and
            // the packet that brought them is dropped.
            passedDescriptors = true;
            const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(h) + k * sizeof(int), sizeof(int));
                close(passed);
            }
        }
    }
    // Every packet again: the connection was accepted for its peer, but a
    // descriptor can be handed on to anyone.
    if (cred == nullptr || !linux_peer::packetAccepted(*cred, connectionPeer, rule)) return Received::Foreign;
    // MSG_CTRUNC means that more control data came than the buffer holds, for instance too many
    // descriptors.
    if (passedDescriptors || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        !wire::decodePacket(buf, static_cast<std::size_t>(got), out))
        return Received::Malformed;
    *sender = cred->uid;
    return Received::Message;
}

bool inReserve(int fd, std::size_t reserved) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    const auto reserve = static_cast<rlim_t>(reserved);
    // With a limit of 1024 and 64 reserved, descriptor 959 may be used and 960 may not. A limit no
    // larger than the reserve is tested first, since the unsigned subtraction would wrap.
    return rl.rlim_cur <= reserve || static_cast<rlim_t>(fd) >= rl.rlim_cur - reserve;
}

const char* ConnectionBounds::refusal(int fd, uid_t peer, uid_t self, const Limits& limits) const {
    if (inReserve(fd, limits.reservedDescriptors))
        return "out of file descriptors (the last ones are kept for the process's own checks)";
    // Ourselves and root are exempt only from the per-user cap below; the reserve and this total
    // bind them too. The text returned belongs to words_ and is valid while this object lives.
    if (connections_ >= limits.maxConnections) return words_.total.c_str();
    if (peer == self || peer == 0) return nullptr;
    const auto it = byUser_.find(peer);
    if (it != byUser_.end() && it->second >= limits.maxConnectionsPerUser) return words_.perUser.c_str();
    return nullptr;
}

ConnectionBounds::Outcome ConnectionBounds::acceptPending(int listenFd, const std::string& group,
                                                          const linux_peer::PostingRule& rule, const Limits& limits,
                                                          const std::function<bool(int fd, uid_t peer)>& keep) {
    Outcome outcome;
    // Bounded so that a flood of posters cannot keep the owner in this loop; the rest wait in the
    // backlog for the next call.
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // A pending connection we cannot take keeps the listener
                // readable: without a rest the owner would spin.
                pauseMs_ = pauseMs_ == 0 ? kFirstPauseMs : std::min(pauseMs_ * 2, kLongestPauseMs);
                outcome.pauseMs = pauseMs_;
                if (lineDue(&lastPauseLineNs_, monotonicNs()))
                    outcome.lines.push_back({4, "group \"" + group + "\": out of file descriptors; new posters wait"});
            }
            break;  // EAGAIN, or a connection that went away
        }
        // Any accepted connection ends the backoff, even one closed again below, since it shows
        // that descriptors are to be had.
        pauseMs_ = 0;
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        if (!known || !linux_peer::connectionAccepted(fd, cred, rule)) {
            ++outcome.foreign;
            close(fd);
            continue;
        }
        if (const char* why = refusal(fd, cred.uid, rule.self, limits)) {
            // Closed at once, so that it leaves the backlog and the listener
            // does not stay readable; said at most once per interval.
            close(fd);
            ++outcome.refused;
            ++refusedUnreported_;
            // Refusals at 0, 3, 5 and 12 s give two lines: the first counts 1, the one at 12 s
            // counts 3.
            if (lineDue(&lastRefusalLineNs_, monotonicNs())) {
                char counted[64];
                std::snprintf(counted, sizeof counted, " (%llu refused since the last report)",
                              static_cast<unsigned long long>(refusedUnreported_));
                outcome.lines.push_back({3, "group \"" + group + "\": refused a connection from uid " +
                                                std::to_string(cred.uid) + ": " + why + counted});
                refusedUnreported_ = 0;
            }
            continue;
        }
        // Counted first, so that keep may fail without a trace; out of memory
        // the connection is closed and its poster connects again later.
        try {
            ++byUser_[cred.uid];
        } catch (...) {
            close(fd);
            continue;
        }
        ++connections_;
        // A false return means keep has already closed fd, so only the counts are taken back;
        // closing it here could hit a descriptor reused since.
        if (!keep(fd, cred.uid)) released(cred.uid);
    }
    return outcome;
}

void ConnectionBounds::released(uid_t peer) {
    auto it = byUser_.find(peer);
    // An unknown peer changes nothing, which keeps connections_ equal to the sum over byUser_ and
    // from wrapping below zero.
    if (it == byUser_.end()) return;
    --connections_;
    // Users without connections leave the map, so it does not grow with every uid ever seen.
    if (--it->second == 0) byUser_.erase(it);
}

PauseTimer::PauseTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

PauseTimer::~PauseTimer() {
    if (fd_ >= 0) close(fd_);
}

bool PauseTimer::arm(long ms) {
    if (fd_ < 0) return false;
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    // 1600 ms becomes 1 s and 600000000 ns. The interval stays zero, hence a single ring; an ms of
    // 0 would stop the timer instead of ringing at once.
    when.it_value.tv_nsec = (ms % 1000) * 1000000;
    return timerfd_settime(fd_, 0, &when, nullptr) == 0;
}

void PauseTimer::disarm() {
    if (fd_ < 0) return;
    // The descriptor stays readable until its count is read. It is non-blocking, so disarming
    // before the ring does not wait.
    std::uint64_t expirations = 0;
    (void)!read(fd_, &expirations, sizeof expirations);
    itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
}

}  // namespace platform::member_listener
