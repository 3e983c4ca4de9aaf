// Thread groups on Linux.
//
// A group is the directory <runtime>/groups/<name>/, mode 0700; each member is
// one listening AF_UNIX SOCK_SEQPACKET socket in it, named "m-<16 hex>". A
// poster connects to every member once (the connection is cached in the
// snapshot) and sends each message as one packet, without blocking.
//
// Why connections rather than one datagram socket per member: an AF_UNIX
// datagram receiver accepts only net.unix.max_dgram_qlen (10 by default)
// queued datagrams from all senders together, so an ordinary burst would be
// lost while the receiver is briefly descheduled, and unconnected datagrams
// are all charged to the sender's one send buffer, so one stopped member would
// soon make the poster lose messages for every member. A connection per
// (poster, member) gives each pair its own buffer of a few hundred messages
// and keeps posting order per poster.
//
// A member appears atomically: its socket is bound under a temporary name,
// listens, and only then is renamed into place, so a poster never mistakes a
// member that is still starting for a dead one (ECONNREFUSED means dead, and
// the poster unlinks it). The last member to leave removes the directory; a
// joiner that races with that removal simply creates it again.
//
// Delivery: one receiver thread per process (per copy of this code) waits on
// every member's listening socket and accepted connections with epoll and
// hands each message to the member's callback.
#include "platform/thread_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/group_wire.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/strings.h"

namespace platform::group_wire {

// --- Wire format ------------------------------------------------------------
void encodePacket(std::uint8_t (&out)[kPacketSize], std::uint32_t message, std::uint32_t wParam,
                  std::int32_t lParam) {
    const std::uint16_t version = kVersion;
    const auto size = static_cast<std::uint16_t>(kPacketSize);
    const std::uint32_t reserved = 0;
    std::memcpy(out + 0, &kMagic, 4);
    std::memcpy(out + 4, &version, 2);
    std::memcpy(out + 6, &size, 2);
    std::memcpy(out + 8, &message, 4);
    std::memcpy(out + 12, &wParam, 4);
    std::memcpy(out + 16, &lParam, 4);
    std::memcpy(out + 20, &reserved, 4);
}

bool decodePacket(const std::uint8_t* in, std::size_t length, msgObject* msg) {
    if (length != kPacketSize) return false;
    std::uint32_t magic = 0;
    std::uint16_t version = 0;
    std::uint16_t size = 0;
    std::memcpy(&magic, in + 0, 4);
    std::memcpy(&version, in + 4, 2);
    std::memcpy(&size, in + 6, 2);
    if (magic != kMagic || version != kVersion || size != kPacketSize) return false;
    std::memcpy(&msg->message, in + 8, 4);
    std::memcpy(&msg->wParam, in + 12, 4);
    std::memcpy(&msg->lParam, in + 16, 4);
    return true;
}

bool parseMemberName(const char* name, std::uint64_t* id) {
    if (name[0] != 'm' || name[1] != '-') return false;
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (const char* p = name + 2; *p != '\0'; ++p, ++n) {
        if (n == 16) return false;
        if (*p >= '0' && *p <= '9') {
            v = (v << 4) | static_cast<std::uint64_t>(*p - '0');
        } else if (*p >= 'a' && *p <= 'f') {
            v = (v << 4) | static_cast<std::uint64_t>(*p - 'a' + 10);
        } else {
            return false;
        }
    }
    if (n != 16) return false;
    *id = v;
    return true;
}

}  // namespace platform::group_wire

namespace {

constexpr const char* kLogModule = "ThreadGroup";

using namespace platform::group_wire;

// --- Counters and rate-limited loss report ----------------------------------
struct Counters {
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> lostFullQueue{0};
    std::atomic<std::uint64_t> removedDead{0};
    std::atomic<std::uint64_t> droppedMalformed{0};
    std::atomic<std::uint64_t> droppedForeign{0};
    std::atomic<std::uint64_t> snapshotsConstructed{0};
};

Counters& counters() {
    static Counters c;
    return c;
}

constexpr std::int64_t kLossLogIntervalNs = 10'000'000'000;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One report line per interval and snapshot, saying how many messages that
// snapshot lost since its last line; the process-wide count goes up at once.
struct LossReport {
    std::int64_t lastLineNs = INT64_MIN;
    std::uint64_t unreported = 0;
};

void noteLoss(LossReport& report, const std::string& group) {
    counters().lostFullQueue.fetch_add(1, std::memory_order_relaxed);
    ++report.unreported;
    const std::int64_t now = monotonicNs();
    if (report.lastLineNs != INT64_MIN && now - report.lastLineNs < kLossLogIntervalNs) return;
    SpdLog_ModuleTrace(3, kLogModule, "group \"%s\": a member's queue is full; %llu message(s) lost since the last report",
                       group.c_str(), static_cast<unsigned long long>(report.unreported));
    report.lastLineNs = now;
    report.unreported = 0;
}

// Refusals of someone else's directories: rare and important, but a poster
// retries on every post, so they are rate-limited too.
void noteRefusal(const std::string& why) {
    static std::atomic<std::int64_t> last{INT64_MIN};
    const std::int64_t now = monotonicNs();
    std::int64_t prev = last.load(std::memory_order_relaxed);
    if (prev != INT64_MIN && now - prev < kLossLogIntervalNs) return;
    if (!last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
    SpdLog_ModuleTrace(3, kLogModule, "refused: %s", chEscapeText(why).c_str());
}

// --- Directories --------------------------------------------------------------
// A directory we may use: a real directory, ours, with no access for others.
bool checkPrivateDir(const struct stat& st, const std::string& path, std::string* why) {
    if (!S_ISDIR(st.st_mode)) {
        *why = path + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by us";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *why = path + " is accessible to other users";
        return false;
    }
    return true;
}

// 1 usable, 0 absent, -1 refused (why says so).
int inspectDir(const std::string& path, std::string* why) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return errno == ENOENT ? 0 : -1;
    }
    return checkPrivateDir(st, path, why) ? 1 : -1;
}

bool makePrivateDir(const std::string& path, std::string* why) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    return inspectDir(path, why) == 1;
}

std::string groupsRoot() { return platform::runtimeDirectory() + "/groups"; }

std::string randomHex16() {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // Without getrandom the name still has to be unique among live
        // members; pid, time and a counter make it so.
        static std::atomic<std::uint64_t> seq{0};
        v = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(monotonicNs()) ^
            (seq.fetch_add(1) << 20);
    }
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = digits[v & 0xf];
        v >>= 4;
    }
    return s;
}

bool fillAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// The address of an entry of a group directory. Socket paths are limited to
// 107 bytes; a deep runtime directory and a long group name can exceed that,
// and then the entry is reached through the directory's open descriptor.
bool entryAddress(int dirFd, const std::string& dirPath, const std::string& entry, sockaddr_un* addr,
                  socklen_t* len) {
    return fillAddress(dirPath + "/" + entry, addr, len) ||
           fillAddress("/proc/self/fd/" + std::to_string(dirFd) + "/" + entry, addr, len);
}

// --- The receiver -------------------------------------------------------------

}  // namespace

struct chThreadGroupMember::Impl {
    // Lets leave and the queries of a membership that never joined skip the
    // receiver; set after a join, cleared by leave.
    std::atomic<bool> joined{false};
    // The fields below are guarded by Receiver::mu_.
    std::string group;
    std::string dirPath;
    std::string socketPath;
    Callback callback;
    bool active = false;
    std::unordered_set<std::uint64_t> endpoints;  // ids in the receiver
};

namespace {

// Set when the receiver has been destroyed (process exit, library unload);
// memberships that outlive it then only remove their files.
std::atomic<bool> receiverGone{false};

class Receiver {
public:
    // Started on first use; stopped and joined at exit or unload.
    static Receiver* get() {
        static Receiver r;
        return r.usable() ? &r : nullptr;
    }

    ~Receiver() {
        receiverGone.store(true);
        stop_.store(true);
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!write(wakeFd_, &one, sizeof one);
        }
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        // Memberships still joined at exit leave no socket behind.
        for (auto& [id, ep] : endpoints_) {
            close(ep.fd);
            if (ep.listener) {
                unlink(ep.member->socketPath.c_str());
                rmdir(ep.member->dirPath.c_str());
            }
        }
        if (wakeFd_ >= 0) close(wakeFd_);
        if (epollFd_ >= 0) close(epollFd_);
    }

    bool usable() const { return epollFd_ >= 0 && wakeFd_ >= 0 && thread_.joinable(); }

    // Takes over listenFd (closed on failure).
    bool add(const std::shared_ptr<chThreadGroupMember::Impl>& member, int listenFd) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!addEndpoint(member, listenFd, true)) return false;
        member->active = true;
        return true;
    }

    void remove(const std::shared_ptr<chThreadGroupMember::Impl>& member) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        member->active = false;
        for (std::uint64_t id : member->endpoints) {
            auto it = endpoints_.find(id);
            if (it == endpoints_.end()) continue;
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
            close(it->second.fd);
            endpoints_.erase(it);
        }
        member->endpoints.clear();
        if (!paused_.empty()) resumeListeners();
    }

    std::recursive_mutex& mutex() { return mu_; }

private:
    struct Endpoint {
        int fd = -1;
        bool listener = false;
        std::shared_ptr<chThreadGroupMember::Impl> member;
    };

    Receiver() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd_ < 0 || wakeFd_ < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return;
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "lm-groups");
            run();
        });
    }

    // mu_ held.
    bool addEndpoint(const std::shared_ptr<chThreadGroupMember::Impl>& member, int fd, bool listener) {
        const std::uint64_t id = nextId_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            return false;
        }
        endpoints_[id] = Endpoint{fd, listener, member};
        member->endpoints.insert(id);
        return true;
    }

    // mu_ held.
    void dropEndpoint(std::uint64_t id) {
        auto it = endpoints_.find(id);
        if (it == endpoints_.end()) return;
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        it->second.member->endpoints.erase(id);
        endpoints_.erase(it);
        if (!paused_.empty()) resumeListeners();
    }

    void run() {
        epoll_event events[64];
        while (!stop_.load()) {
            const int n = epoll_wait(epollFd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                SpdLog_ModuleTrace(4, kLogModule, "receiver stops: epoll_wait: %s", std::strerror(errno));
                return;
            }
            std::lock_guard<std::recursive_mutex> lock(mu_);
            for (int i = 0; i < n && !stop_.load(); ++i) {
                const std::uint64_t id = events[i].data.u64;
                if (id == 0) {
                    std::uint64_t v = 0;
                    (void)!read(wakeFd_, &v, sizeof v);
                    continue;
                }
                auto it = endpoints_.find(id);
                if (it == endpoints_.end()) continue;  // removed earlier in this batch
                if (it->second.listener) {
                    acceptAll(id, it->second);
                } else {
                    readSome(id);
                }
            }
        }
    }

    // mu_ held.
    void acceptAll(std::uint64_t id, const Endpoint& listener) {
        const std::shared_ptr<chThreadGroupMember::Impl> member = listener.member;
        for (int i = 0; i < 64; ++i) {
            const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pauseListener(id, listener);
                }
                return;  // EAGAIN, or a connection that went away
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
                counters().droppedForeign.fetch_add(1, std::memory_order_relaxed);
                close(fd);
                continue;
            }
            addEndpoint(member, fd, false);
        }
    }

    // mu_ held. Out of descriptors, a level-triggered listener would wake us
    // at once for ever; it rests until a descriptor of ours is closed. Posters
    // meanwhile queue in its backlog and then count their messages as lost.
    void pauseListener(std::uint64_t id, const Endpoint& listener) {
        epoll_event ev{};
        ev.events = 0;
        ev.data.u64 = id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, listener.fd, &ev) != 0) return;
        paused_.insert(id);
        const std::int64_t now = monotonicNs();
        if (lastFdLineNs_ == INT64_MIN || now - lastFdLineNs_ >= kLossLogIntervalNs) {
            lastFdLineNs_ = now;
            SpdLog_ModuleTrace(4, kLogModule, "group \"%s\": out of file descriptors; new posters wait",
                               listener.member->group.c_str());
        }
    }

    // mu_ held.
    void resumeListeners() {
        for (std::uint64_t id : paused_) {
            auto it = endpoints_.find(id);
            if (it == endpoints_.end()) continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = id;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, it->second.fd, &ev);
        }
        paused_.clear();
    }

    // mu_ held. Reads a bounded batch so that one busy poster cannot starve
    // the others; level-triggered epoll brings us back for the rest.
    void readSome(std::uint64_t id) {
        for (int i = 0; i < 32; ++i) {
            auto it = endpoints_.find(id);
            if (it == endpoints_.end()) return;  // the callback left the group
            const Endpoint ep = it->second;

            std::uint8_t buf[kPacketSize + 8];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(ep.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                dropEndpoint(id);
                return;
            }
            if (got == 0) {  // the poster closed its connection
                dropEndpoint(id);
                return;
            }
            const ucred* cred = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                    cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
                } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    // Nobody has a reason to send us descriptors; do not keep them.
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t k = 0; k < count; ++k) {
                        int passed = -1;
                        std::memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                        close(passed);
                    }
                }
            }
            if (cred == nullptr || cred->uid != geteuid()) {
                counters().droppedForeign.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            msgObject msg;
            if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                !decodePacket(buf, static_cast<std::size_t>(got), &msg)) {
                counters().droppedMalformed.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (!ep.member->active || !ep.member->callback) continue;
            counters().delivered.fetch_add(1, std::memory_order_relaxed);
            // Exceptions must not end the receiver thread.
            try {
                ep.member->callback(msg);
            } catch (...) {
                SpdLog_ModuleTrace(4, kLogModule, "group \"%s\": a member's callback threw; message 0x%x dropped",
                                   ep.member->group.c_str(), msg.message);
            }
        }
    }

    std::recursive_mutex mu_;
    std::unordered_map<std::uint64_t, Endpoint> endpoints_;  // guarded by mu_
    std::unordered_set<std::uint64_t> paused_;               // guarded by mu_; listeners out of descriptors
    std::int64_t lastFdLineNs_ = INT64_MIN;                  // guarded by mu_
    std::uint64_t nextId_ = 1;                               // guarded by mu_; 0 is the wake fd
    std::atomic<bool> stop_{false};
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace

// --- chThreadGroupMember --------------------------------------------------------

chThreadGroupMember::chThreadGroupMember() : impl_(std::make_shared<Impl>()) {}

chThreadGroupMember::~chThreadGroupMember() { LeaveThreadGroup(); }

bool chThreadGroupMember::JoinThreadGroup(const std::string& name, Callback callback, std::string* errorText) {
    std::string why;
    auto fail = [&](const std::string& text) {
        if (errorText != nullptr) *errorText = text;
        return false;
    };
    if (!platform::isValidThreadGroupName(name)) return fail("invalid group name \"" + name + "\"");
    LeaveThreadGroup();

    if (!platform::ensureRuntimeDirectory(&why)) return fail(why);
    const std::string root = groupsRoot();
    if (!makePrivateDir(root, &why)) {
        noteRefusal(why);
        return fail(why);
    }
    const std::string dir = root + "/" + name;
    const std::string id = randomHex16();
    const std::string finalPath = dir + "/m-" + id;
    const std::string tempName = ".t-" + id;
    const std::string tempPath = dir + "/" + tempName;

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    // Inherited by accepted connections: every packet carries its sender.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        why = std::string("SO_PASSCRED: ") + std::strerror(errno);
        close(fd);
        return fail(why);
    }

    // The last member of a group may remove the directory between our mkdir
    // and our bind; then we create it again.
    bool bound = false;
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
        if (!makePrivateDir(dir, &why)) {
            close(fd);
            noteRefusal(why);
            return fail(why);
        }
        const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) continue;
        sockaddr_un addr{};
        socklen_t addrLen = 0;
        const bool addressable = entryAddress(dirFd, dir, tempName, &addr, &addrLen);
        const int rc = addressable ? bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) : -1;
        const int err = addressable ? errno : ENAMETOOLONG;
        close(dirFd);
        if (rc == 0) {
            bound = true;
        } else if (err != ENOENT) {
            why = tempPath + ": bind: " + std::strerror(err);
            break;
        }
    }
    if (!bound) {
        close(fd);
        return fail(why.empty() ? dir + ": keeps disappearing" : why);
    }
    if (chmod(tempPath.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
        why = tempPath + ": " + std::strerror(errno);
        close(fd);
        unlink(tempPath.c_str());
        rmdir(dir.c_str());
        return fail(why);
    }

    Receiver* receiver = Receiver::get();
    if (receiver == nullptr) {
        close(fd);
        unlink(tempPath.c_str());
        rmdir(dir.c_str());
        return fail("cannot start the group receiver thread");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(receiver->mutex());
        impl_->group = name;
        impl_->dirPath = dir;
        impl_->socketPath = finalPath;
        impl_->callback = std::move(callback);
        if (!receiver->add(impl_, fd)) {
            why = std::string("epoll: ") + std::strerror(errno);
            impl_->callback = nullptr;
            unlink(tempPath.c_str());
            rmdir(dir.c_str());
            return fail(why);
        }
        impl_->joined.store(true);
    }
    // Visible to posters only now, fully listening. The directory cannot have
    // gone: it holds our temporary entry.
    if (rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        why = finalPath + ": rename: " + std::strerror(errno);
        unlink(tempPath.c_str());
        LeaveThreadGroup();
        return fail(why);
    }
    return true;
}

void chThreadGroupMember::LeaveThreadGroup() {
    if (!impl_->joined.exchange(false)) return;
    Receiver* receiver = receiverGone.load() ? nullptr : Receiver::get();
    std::string dir;
    std::string socketPath;
    if (receiver != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(receiver->mutex());
        if (!impl_->active) return;
        receiver->remove(impl_);
        dir = std::move(impl_->dirPath);
        socketPath = std::move(impl_->socketPath);
        impl_->group.clear();
        impl_->callback = nullptr;
    } else {
        // After the receiver is gone nothing else touches the membership.
        if (impl_->socketPath.empty()) return;
        dir = std::move(impl_->dirPath);
        socketPath = std::move(impl_->socketPath);
    }
    unlink(socketPath.c_str());
    rmdir(dir.c_str());  // only succeeds when we were the last member
}

bool chThreadGroupMember::IsJoined() const {
    if (!impl_->joined.load()) return false;
    Receiver* receiver = receiverGone.load() ? nullptr : Receiver::get();
    if (receiver == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(receiver->mutex());
    return impl_->active;
}

std::string chThreadGroupMember::GroupName() const {
    if (!impl_->joined.load()) return {};
    Receiver* receiver = receiverGone.load() ? nullptr : Receiver::get();
    if (receiver == nullptr) return {};
    std::lock_guard<std::recursive_mutex> lock(receiver->mutex());
    return impl_->active ? impl_->group : std::string();
}

// --- chThreadGroupSnap -----------------------------------------------------------

struct chThreadGroupSnap::Impl {
    std::mutex mu;
    std::string name;                           // guarded by mu; "" when detached
    std::string dirPath;                        // guarded by mu
    DIR* dir = nullptr;                         // guarded by mu; the attached group's directory
    struct Link {
        int fd = -1;
        std::uint64_t seenInPost = 0;  // the post that last found its entry
    };
    std::unordered_map<std::uint64_t, Link> links;  // guarded by mu; member id -> connection
    std::uint64_t posts = 0;                        // guarded by mu
    LossReport losses;                              // guarded by mu

    // mu held.
    void detach() {
        for (auto& [member, link] : links) close(link.fd);
        links.clear();
        if (dir != nullptr) closedir(dir);
        dir = nullptr;
        name.clear();
        dirPath.clear();
    }

    enum class Connect { Ok, Dead, Gone, Busy };

    // mu held. A new connection to one member, never blocking.
    Connect connectMember(const char* entry, int* out) {
        struct stat st{};
        if (fstatat(dirfd(dir), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return Connect::Gone;
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return Connect::Gone;  // not a member of ours
        sockaddr_un addr{};
        socklen_t len = 0;
        if (!entryAddress(dirfd(dir), dirPath, entry, &addr, &len)) return Connect::Gone;
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return Connect::Busy;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
            const int err = errno;
            close(fd);
            if (err == ECONNREFUSED) return Connect::Dead;  // nobody listens there any more
            if (err == ENOENT) return Connect::Gone;
            return Connect::Busy;  // EAGAIN: its backlog is full (stopped member)
        }
        *out = fd;
        return Connect::Ok;
    }
};

chThreadGroupSnap::chThreadGroupSnap() : impl_(std::make_unique<Impl>()) {
    counters().snapshotsConstructed.fetch_add(1, std::memory_order_relaxed);
}

chThreadGroupSnap::~chThreadGroupSnap() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->detach();
}

int chThreadGroupSnap::IsThreadGroupAlive() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->dir == nullptr) return 0;
    struct stat st{};
    // A removed directory keeps no links: the group ended, whatever may have
    // been created under its name since.
    if (fstat(dirfd(impl_->dir), &st) != 0 || st.st_nlink == 0) {
        impl_->detach();
        return 0;
    }
    return 1;
}

int chThreadGroupSnap::OpenThreadGroup(const std::string& name) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->detach();
    if (!platform::isValidThreadGroupName(name)) return 0;
    std::string why;
    const std::string runtime = platform::runtimeDirectory();
    const std::string root = groupsRoot();
    const std::string path = root + "/" + name;
    for (const std::string* p : {&runtime, &root}) {
        const int state = inspectDir(*p, &why);
        if (state == -1) noteRefusal(why);
        if (state != 1) return 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) noteRefusal(path + ": " + std::strerror(errno));
        return 0;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !checkPrivateDir(st, path, &why)) {
        if (why.empty()) why = path + ": " + std::strerror(errno);
        noteRefusal(why);
        close(fd);
        return 0;
    }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return 0;
    }
    impl_->dir = d;
    impl_->name = name;
    impl_->dirPath = path;
    return 1;
}

int chThreadGroupSnap::PostGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    std::uint8_t packet[kPacketSize];
    encodePacket(packet, message, wParam, lParam);

    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl& s = *impl_;
    if (s.dir == nullptr) return -1;

    const std::uint64_t post = ++s.posts;
    int reached = 0;
    bool removedAny = false;
    rewinddir(s.dir);
    while (const dirent* de = readdir(s.dir)) {
        std::uint64_t id = 0;
        if (!parseMemberName(de->d_name, &id)) continue;
        if (de->d_type != DT_SOCK && de->d_type != DT_UNKNOWN) continue;

        // Two tries: a cached connection may have outlived its member; the
        // fresh connect then tells a dead member from a live one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto it = s.links.find(id);
            if (it == s.links.end()) {
                int fd = -1;
                const Impl::Connect c = s.connectMember(de->d_name, &fd);
                if (c == Impl::Connect::Dead) {
                    if (unlinkat(dirfd(s.dir), de->d_name, 0) == 0) {
                        counters().removedDead.fetch_add(1, std::memory_order_relaxed);
                        removedAny = true;
                    }
                    break;
                }
                if (c == Impl::Connect::Gone) break;
                if (c == Impl::Connect::Busy) {
                    noteLoss(s.losses, s.name);
                    break;
                }
                it = s.links.emplace(id, Impl::Link{fd, post}).first;
            }
            it->second.seenInPost = post;
            const int fd = it->second.fd;
            if (send(fd, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet)) {
                ++reached;
                break;
            }
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
                noteLoss(s.losses, s.name);
                break;
            }
            close(fd);
            s.links.erase(it);
            if (attempt == 1 || (err != EPIPE && err != ECONNRESET && err != ENOTCONN && err != ECONNREFUSED)) {
                noteLoss(s.losses, s.name);
                break;
            }
        }
    }
    // Connections of members whose entries are gone (they left).
    for (auto it = s.links.begin(); it != s.links.end();) {
        if (it->second.seenInPost != post) {
            close(it->second.fd);
            it = s.links.erase(it);
        } else {
            ++it;
        }
    }
    // The group ends with its last member, also when that one died.
    if (removedAny) rmdir(s.dirPath.c_str());  // only succeeds when no member is left
    return reached;
}

// --- Free functions ----------------------------------------------------------------

namespace platform {

bool isValidThreadGroupName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

ThreadGroupCounters threadGroupCounters() {
    const Counters& c = counters();
    ThreadGroupCounters out;
    out.delivered = c.delivered.load(std::memory_order_relaxed);
    out.lostFullQueue = c.lostFullQueue.load(std::memory_order_relaxed);
    out.removedDead = c.removedDead.load(std::memory_order_relaxed);
    out.droppedMalformed = c.droppedMalformed.load(std::memory_order_relaxed);
    out.droppedForeign = c.droppedForeign.load(std::memory_order_relaxed);
    out.snapshotsConstructed = c.snapshotsConstructed.load(std::memory_order_relaxed);
    return out;
}

}  // namespace platform
