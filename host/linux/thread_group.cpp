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
// Only the runtime directory's owner can use a group: the group directories
// are private to that user (mode 0700), directories owned by anyone else are
// refused, and each member checks the sender's credentials (SO_PASSCRED) on
// every message.
//
// Delivery: one receiver thread per process (per copy of this code) waits on
// every member's listening socket and accepted connections with epoll and
// hands each message to the member's callback through MemberDelivery, with
// none of its own locks held.
#include "host/thread_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/common/group_wire.h"
#include "host/common/thread_group_core.h"
#include "host/linux/peer_group.h"
#include "platform/log.h"
#include "host/runtime.h"
#include "platform/strings.h"

namespace {

constexpr const char* kLogModule = "ThreadGroup";

using namespace platform::group_wire;
using platform::group_core::counters;
using platform::group_core::Delivery;
using platform::group_core::LossReport;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kRefusalLogIntervalNs = 10'000'000'000;

void reportLoss(const std::string& group, std::uint64_t n) {
    if (n == 0) return;
    SpdLog_ModuleTrace(3, kLogModule, "group \"%s\": a member's queue is full; %llu message(s) lost since the last report",
                       group.c_str(), static_cast<unsigned long long>(n));
}

// Refusals of someone else's directories: rare and important, but a poster
// retries on every post, so they are rate-limited too.
void noteRefusal(const std::string& why) {
    static std::atomic<std::int64_t> last{INT64_MIN};
    const std::int64_t now = monotonicNs();
    std::int64_t prev = last.load(std::memory_order_relaxed);
    if (prev != INT64_MIN && now - prev < kRefusalLogIntervalNs) return;
    if (!last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
    SpdLog_ModuleTrace(3, kLogModule, "refused: %s", chEscapeText(why).c_str());
}

// --- Directories --------------------------------------------------------------
// Root's system instance opens its groups to one system group ("linkmond"):
// its groups directories are root's, with the sticky bit (each member's
// entries stay its own) and the set-group-id bit (members' entries carry the
// group), rwx for that group and nothing for others. Members
// of the group may join and post there; no one else can even enter.
bool isSharedDir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & 07) == 0 &&
           (st.st_mode & 070) == 070;
}

// The gid of the directory when it is shared; false for any other.
bool sharedGroupOf(const std::string& path, gid_t* gid) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !isSharedDir(st)) return false;
    *gid = st.st_gid;
    return true;
}

// The system group whose members share root's system instance, when this
// process is root making that instance's groups.
bool systemGroupToShare(gid_t* gid) {
    if (geteuid() != 0 || platform::runtimeDirectory() != "/run/linkmond") return false;
    char buffer[4096];
    group entry{};
    group* found = nullptr;
    if (getgrnam_r("linkmond", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    *gid = found->gr_gid;
    return true;
}

using platform::linux_peer::peerInGroup;

// Removes a group's directory once empty, except a shared one: root made it,
// and a member must never get to make it again as its own.
void removeGroupDir(const std::string& path) {
    gid_t gid = 0;
    if (!sharedGroupOf(path, &gid)) rmdir(path.c_str());
}

// A directory we may use: a real directory, ours, with no access for others,
// or a shared one of root's system instance.
bool checkPrivateDir(const struct stat& st, const std::string& path, std::string* why) {
    if (!S_ISDIR(st.st_mode)) {
        *why = path + " is not a directory";
        return false;
    }
    if (isSharedDir(st)) return true;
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
    if (mkdir(path.c_str(), 0700) == 0) {
        // The unit runs the daemon with the group linkmond, so the directory
        // has it already and no capability is needed; root with its own
        // group (run by hand) hands it over.
        gid_t gid = 0;
        struct stat st{};
        if (systemGroupToShare(&gid) &&
            (lstat(path.c_str(), &st) != 0 || (st.st_gid != gid && chown(path.c_str(), 0, gid) != 0) ||
             chmod(path.c_str(), 03770) != 0)) {
            *why = path + ": cannot open it to the group linkmond: " + std::strerror(errno);
            return false;
        }
    } else if (errno != EEXIST) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    return inspectDir(path, why) == 1;
}

std::string groupsRoot() { return platform::runtimeDirectory() + "/groups"; }

// A fresh member id: random, so that a name is not reused while a poster
// may still hold a connection cached under it.
std::uint64_t randomMemberId() {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // Without getrandom the name still has to be unique among live
        // members; pid, time and a counter make it so.
        static std::atomic<std::uint64_t> seq{0};
        v = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(monotonicNs()) ^
            (seq.fetch_add(1) << 20);
    }
    return v;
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
    platform::group_core::MemberDelivery delivery;
    std::unordered_set<std::uint64_t> endpoints;  // guarded by Receiver::mu_; ids in the receiver
    // Its group is a shared one of root's system instance (set before the
    // receiver sees the membership, then only read there).
    bool shared = false;
    gid_t sharedGid = 0;

    // The member's entry and its group's directory. Removed by whoever gets
    // there first: leave, or the receiver's exit hook for a member still
    // joined when the process ends.
    std::mutex filesMu;
    std::string dirPath;     // guarded by filesMu
    std::string socketPath;  // guarded by filesMu

    void setFiles(const std::string& dir, const std::string& socket) {
        std::lock_guard<std::mutex> lock(filesMu);
        dirPath = dir;
        socketPath = socket;
    }
    void removeFiles() {
        std::lock_guard<std::mutex> lock(filesMu);
        if (socketPath.empty()) return;
        unlink(socketPath.c_str());
        removeGroupDir(dirPath);  // only succeeds when we were the last member
        socketPath.clear();
        dirPath.clear();
    }
};

namespace {

using MemberPtr = std::shared_ptr<chThreadGroupMember::Impl>;

// Set once the receiver has stopped (process exit); memberships that outlive
// it then only remove their files.
std::atomic<bool> receiverGone{false};

class Receiver {
public:
    // Started on first use and never destroyed, so that a membership left on
    // any thread during exit still finds it; the thread itself is stopped,
    // and the files of memberships still joined removed, when statics go.
    static Receiver* get() {
        static Receiver* r = new Receiver;
        static const Stopper stopper{r};
        return r->usable() ? r : nullptr;
    }

    bool usable() const { return epollFd_ >= 0 && wakeFd_ >= 0 && started_; }

    // Takes over listenFd (closed on failure).
    bool add(const MemberPtr& member, int listenFd) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            close(listenFd);
            errno = ESHUTDOWN;
            return false;
        }
        return addEndpoint(member, listenFd, true);
    }

    // Closes the membership's endpoints: nothing more is read for it.
    void remove(const MemberPtr& member) {
        std::lock_guard<std::mutex> lock(mu_);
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

private:
    struct Endpoint {
        int fd = -1;
        bool listener = false;
        MemberPtr member;
        uid_t peer = 0;  // a connection's poster, as accepted
    };

    struct Stopper {
        Receiver* r;
        ~Stopper() { r->stop(); }
    };

    Receiver() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd_ < 0 || wakeFd_ < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return;
        started_ = thread_.start([this] { run(); });
    }

    // At exit: ends the thread, then closes every endpoint and removes the
    // files of the memberships still joined, so none is left behind.
    void stop() {
        receiverGone.store(true);
        stopFlag_.store(true);
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!write(wakeFd_, &one, sizeof one);
        }
        thread_.finish();
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        for (auto& [id, ep] : endpoints_) {
            close(ep.fd);
            ep.member->endpoints.clear();
            if (ep.listener) ep.member->removeFiles();
        }
        endpoints_.clear();
    }

    // mu_ held. Never throws: out of memory, the endpoint is closed.
    bool addEndpoint(const MemberPtr& member, int fd, bool listener, uid_t peer = 0) noexcept {
        const std::uint64_t id = nextId_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        try {
            endpoints_.emplace(id, Endpoint{fd, listener, member, peer});
            try {
                member->endpoints.insert(id);
            } catch (...) {
                endpoints_.erase(id);
                throw;
            }
        } catch (...) {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            errno = ENOMEM;
            return false;
        }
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
        while (!stopFlag_.load()) {
            const int n = epoll_wait(epollFd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                SpdLog_ModuleTrace(4, kLogModule, "receiver stops: epoll_wait: %s", std::strerror(errno));
                return;
            }
            std::unique_lock<std::mutex> lock(mu_);
            for (int i = 0; i < n && !stopFlag_.load(); ++i) {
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
                    readSome(id, lock);
                }
            }
        }
    }

    // mu_ held.
    void acceptAll(std::uint64_t id, const Endpoint& listener) {
        const MemberPtr member = listener.member;
        const int listenFd = listener.fd;
        for (int i = 0; i < 64; ++i) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pauseListener(id, listenFd, member);
                }
                return;  // EAGAIN, or a connection that went away
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
            const bool shared = member->shared;
            if (!known || (cred.uid != geteuid() &&
                           !(shared && (cred.uid == 0 || peerInGroup(fd, member->sharedGid, cred.gid))))) {
                counters().droppedForeign.fetch_add(1, std::memory_order_relaxed);
                close(fd);
                continue;
            }
            // Out of memory the connection is closed: its poster counts the
            // loss and connects again on a later post.
            addEndpoint(member, fd, false, cred.uid);
        }
    }

    // mu_ held. Out of descriptors, a level-triggered listener would wake us
    // at once for ever; it rests until a descriptor of ours is closed. Posters
    // meanwhile queue in its backlog and then count their messages as lost.
    void pauseListener(std::uint64_t id, int listenFd, const MemberPtr& member) {
        epoll_event ev{};
        ev.events = 0;
        ev.data.u64 = id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd, &ev) != 0) return;
        try {
            paused_.insert(id);
        } catch (...) {  // out of memory too: let it wake us again
            ev.events = EPOLLIN;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd, &ev);
            return;
        }
        const std::int64_t now = monotonicNs();
        if (lastFdLineNs_ == INT64_MIN || now - lastFdLineNs_ >= kRefusalLogIntervalNs) {
            lastFdLineNs_ = now;
            SpdLog_ModuleTrace(4, kLogModule, "group \"%s\": out of file descriptors; new posters wait",
                               member->delivery.group().c_str());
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

    // mu_ held by lock; released around each callback. Reads a bounded batch
    // so that one busy poster cannot starve the others; level-triggered epoll
    // brings us back for the rest.
    void readSome(std::uint64_t id, std::unique_lock<std::mutex>& lock) {
        for (int i = 0; i < 32 && !stopFlag_.load(); ++i) {
            // Looked up again each time: a callback may have left the group,
            // and the descriptor number may since belong to someone else.
            auto it = endpoints_.find(id);
            if (it == endpoints_.end()) return;
            const int fd = it->second.fd;
            const MemberPtr member = it->second.member;

            std::uint8_t buf[kPacketSize + 8];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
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
            // Every packet again: a descriptor can be handed on to anyone.
            if (cred == nullptr || (cred->uid != geteuid() && !(member->shared && cred->uid == it->second.peer))) {
                counters().droppedForeign.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            msgObject msg;
            if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                !decodePacket(buf, static_cast<std::size_t>(got), &msg)) {
                counters().droppedMalformed.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // The callback may join, leave or wait for threads that do.
            lock.unlock();
            member->delivery.deliver(msg);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::unordered_map<std::uint64_t, Endpoint> endpoints_;  // guarded by mu_
    std::unordered_set<std::uint64_t> paused_;               // guarded by mu_; listeners out of descriptors
    std::int64_t lastFdLineNs_ = INT64_MIN;                  // guarded by mu_
    std::uint64_t nextId_ = 1;                               // guarded by mu_; 0 is the wake fd
    bool stopped_ = false;                                   // guarded by mu_
    std::atomic<bool> stopFlag_{false};
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool started_ = false;
    platform::group_core::ReceiverThread thread_;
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
    const std::string member = memberName(randomMemberId());
    const std::string finalPath = dir + "/" + member;
    const std::string tempName = ".t-" + member.substr(2);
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
    gid_t rootGid = 0;
    const bool sharedRoot = sharedGroupOf(root, &rootGid);
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
        // In the system instance only root makes a group: a member's own
        // directory there would hold the name against root's service.
        if (sharedRoot && geteuid() != 0 && access(dir.c_str(), F_OK) != 0) {
            close(fd);
            return fail("the system instance has no group \"" + name + "\" (only its service makes groups)");
        }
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
    // In a shared group the other members must be able to connect.
    gid_t sharedGid = 0;
    const bool shared = sharedGroupOf(dir, &sharedGid);
    impl_->shared = shared;
    impl_->sharedGid = sharedGid;
    if (chmod(tempPath.c_str(), shared ? 0660 : 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
        why = tempPath + ": " + std::strerror(errno);
        close(fd);
        unlink(tempPath.c_str());
        removeGroupDir(dir);
        return fail(why);
    }

    Receiver* receiver = Receiver::get();
    try {
        if (receiver != nullptr) {
            impl_->delivery.open(std::make_shared<const Delivery>(Delivery{name, std::move(callback)}));
        }
        impl_->setFiles(dir, finalPath);
    } catch (...) {
        impl_->delivery.close();
        close(fd);
        unlink(tempPath.c_str());
        removeGroupDir(dir);
        throw;
    }
    if (receiver == nullptr) {
        close(fd);
        unlink(tempPath.c_str());
        removeGroupDir(dir);
        impl_->setFiles({}, {});
        return fail("cannot start the group receiver thread");
    }
    if (!receiver->add(impl_, fd)) {
        why = std::string("epoll: ") + std::strerror(errno);
        impl_->delivery.close();
        unlink(tempPath.c_str());
        removeGroupDir(dir);
        impl_->setFiles({}, {});
        return fail(why);
    }
    impl_->joined.store(true);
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
    // Files first: a process that exits while another thread leaves then
    // leaves no entry behind, whether the receiver's exit hook still finds
    // this membership or not.
    impl_->removeFiles();
    if (!receiverGone.load()) {
        if (Receiver* receiver = Receiver::get()) receiver->remove(impl_);
    }
    impl_->delivery.close();
}

bool chThreadGroupMember::IsJoined() const { return platform::group_core::isJoined(*impl_); }

std::string chThreadGroupMember::GroupName() const { return platform::group_core::joinedGroup(*impl_); }

// --- chThreadGroupSnap -----------------------------------------------------------

struct chThreadGroupSnap::Impl {
    std::mutex mu;
    std::string name;                           // guarded by mu; "" when detached
    std::string dirPath;                        // guarded by mu
    bool shared = false;                        // guarded by mu; a shared group of the system instance
    DIR* dir = nullptr;                         // guarded by mu; the attached group's directory
    struct Link {
        int fd = -1;
        std::uint64_t seenInPost = 0;  // the post that last found its entry
    };
    std::unordered_map<std::uint64_t, Link> links;  // guarded by mu; member id -> connection
    std::uint64_t posts = 0;                        // guarded by mu
    LossReport losses;                              // guarded by mu

    // mu held. A group left behind reports the losses it has not reported
    // yet; a snapshot being destroyed does not, as it may go at process exit
    // after the logger.
    void detach(bool reportLosses = true) {
        if (reportLosses) reportLoss(name, losses.flush());
        losses = LossReport();
        for (auto& [member, link] : links) close(link.fd);
        links.clear();
        if (dir != nullptr) closedir(dir);
        dir = nullptr;
        name.clear();
        dirPath.clear();
        shared = false;
    }

    enum class Connect { Ok, Dead, Gone, Busy };

    // mu held. A new connection to one member, never blocking.
    Connect connectMember(const char* entry, int* out) {
        struct stat st{};
        if (fstatat(dirfd(dir), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return Connect::Gone;
        // Not a member of ours; in a shared group any member's entry is one,
        // since only root and the group's members can make one there.
        if (!S_ISSOCK(st.st_mode) || (st.st_uid != geteuid() && !shared)) return Connect::Gone;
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
    impl_->detach(false);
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
    // Already attached to that group and it lives: keep the connections, as
    // closing them would let newer posts overtake the messages still queued
    // on them (two threads that both found the group not yet open both open).
    if (impl_->dir != nullptr && impl_->name == name) {
        struct stat st{};
        if (fstat(dirfd(impl_->dir), &st) == 0 && st.st_nlink != 0) return 1;
    }
    impl_->detach();
    if (!platform::isValidThreadGroupName(name)) return 0;
    std::string why;
    const std::string runtime = platform::runtimeDirectory();
    const std::string root = groupsRoot();
    const std::string path = root + "/" + name;
    // The runtime directory itself may be root's system instance, readable
    // by all but writable by root alone; the groups below it stay private to
    // their owner.
    struct stat scope{};
    if (lstat(runtime.c_str(), &scope) != 0) return 0;
    if (!S_ISDIR(scope.st_mode) || (scope.st_uid != geteuid() && scope.st_uid != 0) || (scope.st_mode & 022) != 0) {
        noteRefusal(runtime + " is not a runtime directory we may use");
        return 0;
    }
    const int state = inspectDir(root, &why);
    if (state == -1) noteRefusal(why);
    if (state != 1) return 0;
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
    impl_->shared = isSharedDir(st);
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
    bool lostOne = false;
    auto lose = [&] {
        lostOne = true;
        counters().lostFullQueue.fetch_add(1, std::memory_order_relaxed);
        reportLoss(s.name, s.losses.lost(platform::group_core::reportNow()));
    };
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
                    lose();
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
                lose();
                break;
            }
            close(fd);
            s.links.erase(it);
            if (attempt == 1 || (err != EPIPE && err != ECONNRESET && err != ENOTCONN && err != ECONNREFUSED)) {
                lose();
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
    // The tail of a flood of losses is reported by the first post after the
    // interval, lost or not.
    if (!lostOne && s.losses.pending()) reportLoss(s.name, s.losses.due(platform::group_core::reportNow()));
    // The group ends with its last member, also when that one died.
    if (removedAny) removeGroupDir(s.dirPath);  // only succeeds when no member is left
    return reached;
}

namespace platform {

bool prepareSharedThreadGroup(const std::string& name, std::string* why) {
    gid_t gid = 0;
    if (!isValidThreadGroupName(name) || !systemGroupToShare(&gid)) return true;
    std::string reason;
    const std::string root = groupsRoot();
    const bool ok = ensureRuntimeDirectory(&reason) && makePrivateDir(root, &reason) &&
                    makePrivateDir(root + "/" + name, &reason);
    if (!ok && why != nullptr) *why = reason;
    return ok;
}

}  // namespace platform
