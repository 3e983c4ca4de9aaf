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
// and keeps posting order per poster. What that buffer has no room for waits
// in the poster (a bounded queue per member) and one sender thread per
// process sends it as the member reads, so a burst is not lost to a member
// that keeps up on average.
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
// every message. Root's system instance shares its groups with one system
// group (see Directories below). Every peer is bounded (ThreadGroupLimits):
// connections a process accepts, in all and per user, and members a poster
// connects to, in all and per user, with descriptors kept in reserve.
//
// Delivery: one receiver thread per process (per copy of this code) waits on
// every member's listening socket and accepted connections with epoll and
// hands each message to the member's callback through MemberDelivery, with
// none of its own locks held.
#include "host/thread_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/common/group_wire.h"
#include "host/common/thread_group_core.h"
#include "host/linux/fs_checks.h"
#include "host/linux/group_dirs.h"
#include "host/linux/member_listener.h"
#include "host/linux/peer_group.h"
#include "platform/report.h"
#include "host/runtime.h"
#include "host/settings.h"
#include "platform/strings.h"

namespace {

constexpr const char* kLogModule = "ThreadGroup";

using namespace platform::group_wire;
using platform::group_core::counters;
using platform::group_core::Delivery;
using platform::group_core::LossReport;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kRefusalLogIntervalNs = 10'000'000'000;

// The time a poster's queues are judged by (how long a member has taken
// nothing, how long an entry is left alone): the framework's monotonic
// clock, so that tests can move it.
std::int64_t groupNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::group_core::reportNow()).count();
}

void reportLoss(const std::string& group, std::uint64_t n) {
    if (n == 0) return;
    platform::report(3, kLogModule,
                     "group \"%s\": a member's queue is full; %llu message(s) lost since the last report",
                     group.c_str(), static_cast<unsigned long long>(n));
}

namespace listener = platform::member_listener;
using namespace platform::group_dirs;

// Why a limit refused, naming its setting (RuntimeSettings::limitVariables
// at index Limit). Made at the first refusal and kept without the heap: the
// reasons travel as pointers, also while the process exits.
template <int Limit>
const char* limitRefusal(const char* before, const char* after) {
    static char text[160];
    static std::once_flag made;
    std::call_once(made, [&] {
        std::snprintf(text, sizeof text, "%s%s%s", before, platform::runtimeSettings().limitVariables[Limit], after);
    });
    return text;
}

// Whether fd lies among the descriptors kept for the process's own checks.
bool inReserve(int fd) { return listener::inReserve(fd, platform::threadGroupLimits().reservedDescriptors); }

listener::Limits listenerLimits() {
    const platform::ThreadGroupLimits limits = platform::threadGroupLimits();
    return {limits.maxConnections, limits.maxConnectionsPerUser, limits.reservedDescriptors};
}

// --- The receiver
// -------------------------------------------------------------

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
    platform::linux_peer::PostingRule rule() const { return {geteuid(), shared, sharedGid}; }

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
            forget(it->second);
            endpoints_.erase(it);
        }
        member->endpoints.clear();
        if (!paused_.empty()) resumeListeners();
    }

private:
    // The epoll id of the listeners' rest timer; 0 is the wake descriptor and
    // endpoints count up from 1.
    static constexpr std::uint64_t kPauseId = UINT64_MAX;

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
        // Without its timer a listener that rests wakes only when one of our
        // connections closes.
        ev.data.u64 = kPauseId;
        if (pauseTimer_.fd() >= 0) epoll_ctl(epollFd_, EPOLL_CTL_ADD, pauseTimer_.fd(), &ev);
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
        forget(it->second);
        endpoints_.erase(it);
        if (!paused_.empty()) resumeListeners();
    }

    // mu_ held. A connection's share of the limits is given back.
    void forget(const Endpoint& ep) {
        if (!ep.listener) bounds_.released(ep.peer);
    }

    void run() {
        epoll_event events[64];
        while (!stopFlag_.load()) {
            const int n = epoll_wait(epollFd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                platform::report(4, kLogModule, "receiver stops: epoll_wait: %s", std::strerror(errno));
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
                if (id == kPauseId) {
                    pauseTimer_.disarm();
                    resumeListeners();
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
        // Out of memory a connection is closed: its poster counts the loss
        // and connects again on a later post.
        const auto outcome =
            bounds_.acceptPending(listenFd, member->delivery.group(), member->rule(), listenerLimits(),
                                  [&](int fd, uid_t peer) { return addEndpoint(member, fd, false, peer); });
        counters().droppedForeign.fetch_add(outcome.foreign, std::memory_order_relaxed);
        counters().refusedConnections.fetch_add(outcome.refused, std::memory_order_relaxed);
        for (const auto& line : outcome.lines) platform::report(line.level, kLogModule, "%s", line.text.c_str());
        if (outcome.pauseMs != 0) pauseListener(id, listenFd, outcome.pauseMs);
    }

    // mu_ held. Out of descriptors, a level-triggered listener would wake us
    // at once for ever; it rests until a descriptor of ours is closed or its
    // rest is over. Posters meanwhile queue in its backlog and then count
    // their messages as lost.
    void pauseListener(std::uint64_t id, int listenFd, long ms) {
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
        pauseTimer_.arm(ms);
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

            Message decoded;
            uid_t sender = 0;
            const listener::Received got =
                listener::receivePacket(fd, it->second.peer, member->rule(), &decoded, &sender);
            if (got == listener::Received::Nothing) return;
            if (got == listener::Received::Closed) {  // the poster closed its connection, or it broke
                dropEndpoint(id);
                return;
            }
            if (got == listener::Received::Foreign) {
                counters().droppedForeign.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (got == listener::Received::Malformed) {
                counters().droppedMalformed.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            msgObject msg;
            msg.message = decoded.message;
            msg.wParam = decoded.wParam;
            msg.lParam = decoded.lParam;
            msg.sender = sender;
            // The callback may join, leave or wait for threads that do.
            lock.unlock();
            member->delivery.deliver(msg);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::unordered_map<std::uint64_t, Endpoint> endpoints_;  // guarded by mu_
    std::unordered_set<std::uint64_t> paused_;               // guarded by mu_; listeners out of descriptors
    listener::ConnectionBounds bounds_{{limitRefusal<0>("the process holds ", " connections"),
                                        limitRefusal<1>("that user holds ", " connections")}};  // guarded by mu_
    listener::PauseTimer pauseTimer_;
    std::uint64_t nextId_ = 1;  // guarded by mu_; 0 is the wake fd
    bool stopped_ = false;      // guarded by mu_
    std::atomic<bool> stopFlag_{false};
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool started_ = false;
    platform::group_core::ReceiverThread thread_;
};

}  // namespace

// --- chThreadGroupMember
// --------------------------------------------------------

chThreadGroupMember::chThreadGroupMember() : impl_(std::make_shared<Impl>()) {}

chThreadGroupMember::~chThreadGroupMember() { LeaveThreadGroup(); }

bool chThreadGroupMember::JoinThreadGroup(const std::string& name, Callback callback, std::string* errorText) {
    std::string why;
    auto fail = [&](const std::string& text) {
        if (errorText != nullptr) *errorText = shown(text);
        return false;
    };
    if (!platform::isValidThreadGroupName(name)) return fail("invalid group name \"" + name + "\"");
    LeaveThreadGroup();

    if (!platform::ensureRuntimeDirectory(&why)) return fail(why);
    const std::string root = groupsRoot();
    if (!makePrivateDir(root, &why, true)) {
        noteRefusal(why);
        return fail(why);
    }
    const std::string dir = root + "/" + name;
    const std::uint64_t memberId = listener::randomMemberId();
    const std::string finalPath = dir + "/" + memberName(memberId);
    const std::string tempName = stagingName(memberId);
    const std::string tempPath = dir + "/" + tempName;

    const int fd = listener::openMemberSocket(&why);
    if (fd < 0) return fail(why);

    struct stat rootSt {};
    const bool rootsGroups = lstat(root.c_str(), &rootSt) == 0 && rootSt.st_uid == 0;
    const auto makeDir = [&](std::string* reason) {
        // In root's groups only root makes a group: a member's own directory
        // there would hold the name against root's service.
        if (rootsGroups && geteuid() != 0 && access(dir.c_str(), F_OK) != 0) {
            *reason = "the system instance has no group \"" + name + "\" (only its service makes groups)";
            return false;
        }
        if (makePrivateDir(dir, reason)) return true;
        noteRefusal(*reason);
        return false;
    };
    if (!listener::bindInGroup(fd, dir, tempName, makeDir, &why)) {
        close(fd);
        return fail(why);
    }
    // In a shared group the other members must be able to connect.
    gid_t sharedGid = 0;
    const bool shared = sharedGroupOf(dir, &sharedGid);
    impl_->shared = shared;
    impl_->sharedGid = sharedGid;
    if (!listener::startListening(fd, tempPath, shared, &why)) {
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

// --- chThreadGroupSnap
// -----------------------------------------------------------

namespace {

using Packet = std::array<std::uint8_t, kPacketSize>;

// A member that has not taken anything from a full queue for this long does
// not answer (a socket planted by someone who never reads, or a process
// stopped for good): its connection is closed and its entry left alone for a
// while.
constexpr std::int64_t kStalledNs = 10'000'000'000;
constexpr std::int64_t kStalledPauseNs = 60'000'000'000;
// How long a snapshot being destroyed waits for its queues to go out.
constexpr std::int64_t kFinalFlushNs = 2'000'000'000;
// Entries left unconnected by a limit are looked at again after this long.
constexpr std::int64_t kSkippedPauseNs = 1'000'000'000;

// What one poster has on its way to one member: the connection, and the
// messages its socket buffer had no room for (it holds a few hundred). A
// member that keeps up on average so loses nothing in a burst: the flusher
// thread sends the rest as the member reads. At most
// ThreadGroupLimits::memberQueue wait.
struct Outbox {
    std::mutex m;
    int fd = -1;                  // guarded by m; -1 once closed
    std::deque<Packet> waiting;   // guarded by m
    std::uint64_t flusherId = 0;  // guarded by m; 0 until the flusher knows it
    bool armed = false;           // guarded by m; the flusher waits for it to be writable
    // Guarded by m: since when its socket has taken nothing (kNotStuck
    // while it takes what it is sent). Read off the clock only then, so that
    // a post that goes straight out never asks for the time.
    static constexpr std::int64_t kNotStuck = INT64_MIN;
    std::int64_t stuckSinceNs = kNotStuck;

    explicit Outbox(int connection) : fd(connection) {}
    ~Outbox() {
        if (fd >= 0) close(fd);
    }

    // m held. Its socket took nothing just now.
    void stuck() {
        if (stuckSinceNs == kNotStuck) stuckSinceNs = groupNowNs();
    }

    // m held. Sends what waits, in order, while the socket takes it. False
    // when the connection broke (what waited is dropped: the member is gone).
    bool drain() {
        while (!waiting.empty()) {
            if (send(fd, waiting.front().data(), kPacketSize, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kPacketSize)) {
                waiting.pop_front();
                stuckSinceNs = kNotStuck;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
                stuck();
                return true;
            }
            waiting.clear();
            return false;
        }
        return true;
    }
};
using OutboxPtr = std::shared_ptr<Outbox>;

// One thread per process sends what outboxes hold, when their sockets can
// take it. Never destroyed: posters may use it during exit; its thread ends
// with the process.
class Flusher {
public:
    static Flusher* get() {
        static Flusher* f = [] {
            auto* made = new Flusher;
            instance().store(made);
            return made;
        }();
        static const Stopper stopper{f};
        return f->started_ && !f->stopped_.load() ? f : nullptr;
    }
    // The flusher if one was started, without starting it.
    static Flusher* ifStarted() { return instance().load(); }

    // box->m held. Asks to be told when its socket can take more.
    bool arm(const OutboxPtr& box) noexcept {
        if (box->armed) return true;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLONESHOT;
        if (box->flusherId == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            try {
                const std::uint64_t id = nextId_++;
                boxes_.emplace(id, box);
                ev.data.u64 = id;
                if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, box->fd, &ev) != 0) {
                    boxes_.erase(id);
                    return false;
                }
                box->flusherId = id;
            } catch (...) {
                return false;
            }
        } else {
            ev.data.u64 = box->flusherId;
            if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, box->fd, &ev) != 0) return false;
        }
        box->armed = true;
        return true;
    }

    // box->m held. Closes the box's connection; nothing more is sent on it.
    void close(Outbox& box) noexcept {
        if (box.fd < 0) return;
        ::close(box.fd);  // also leaves the epoll set
        box.fd = -1;
        box.waiting.clear();
        box.armed = false;
        if (box.flusherId != 0) {
            std::lock_guard<std::mutex> lock(mu_);
            boxes_.erase(box.flusherId);
            box.flusherId = 0;
        }
    }

private:
    // At exit, or when the library that holds this code is unloaded, the
    // thread ends first: none may run code that is about to go. The object
    // stays for posters that close their links later.
    struct Stopper {
        Flusher* f;
        ~Stopper() { f->stop(); }
    };

    static std::atomic<Flusher*>& instance() {
        static std::atomic<Flusher*> f{nullptr};
        return f;
    }

    Flusher() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd_ < 0 || wakeFd_ < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;  // ids start at 1
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return;
        try {
            thread_ = std::thread([this] { run(); });
            started_ = true;
        } catch (...) {}
    }

    void stop() {
        if (!started_ || stopped_.exchange(true)) return;
        const std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        pthread_setname_np(pthread_self(), "lm-groupsend");
        epoll_event events[64];
        while (!stopped_.load()) {
            const int n = epoll_wait(epollFd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == 0) continue;  // told to stop
                OutboxPtr box;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    auto it = boxes_.find(events[i].data.u64);
                    if (it != boxes_.end()) box = it->second.lock();
                }
                if (!box) continue;
                std::lock_guard<std::mutex> lock(box->m);
                if (box->fd < 0 || box->flusherId != events[i].data.u64) continue;
                box->armed = false;
                if (box->drain() && !box->waiting.empty()) arm(box);
            }
        }
    }

    std::mutex mu_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Outbox>> boxes_;  // guarded by mu_
    std::uint64_t nextId_ = 1;                                        // guarded by mu_
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool started_ = false;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace

struct chThreadGroupSnap::Impl {
    std::mutex mu;
    std::string name;     // guarded by mu; "" when detached
    std::string dirPath;  // guarded by mu
    bool shared = false;  // guarded by mu; a shared group of the system instance
    DIR* dir = nullptr;   // guarded by mu; the attached group's directory
    struct Link {
        OutboxPtr box;
        uid_t owner = 0;               // whose entry it is
        std::uint64_t seenInPost = 0;  // the post that last found its entry
    };
    std::unordered_map<std::uint64_t, Link> links;        // guarded by mu; member id -> connection
    std::unordered_map<uid_t, std::size_t> linksByOwner;  // guarded by mu
    // Entries left alone until a time: beyond a limit, or not answering.
    struct Skip {
        std::int64_t untilNs = 0;
        std::uint64_t seenInPost = 0;
    };
    std::unordered_map<std::uint64_t, Skip> skipped;  // guarded by mu
    std::uint64_t posts = 0;                          // guarded by mu
    LossReport losses;                                // guarded by mu
    std::int64_t lastSkipLineNs = INT64_MIN;          // guarded by mu

    // mu held.
    void closeLink(std::unordered_map<std::uint64_t, Link>::iterator it) {
        {
            std::lock_guard<std::mutex> lock(it->second.box->m);
            if (Flusher* f = Flusher::ifStarted()) {
                f->close(*it->second.box);
            } else if (it->second.box->fd >= 0) {
                close(it->second.box->fd);
                it->second.box->fd = -1;
            }
        }
        auto owner = linksByOwner.find(it->second.owner);
        if (owner != linksByOwner.end() && --owner->second == 0) linksByOwner.erase(owner);
        links.erase(it);
    }

    // mu held. Gives what still waits for members a bounded time to go out:
    // a program that posts a burst and exits should not lose its tail.
    void flushWaiting(std::int64_t boundNs) {
        const std::int64_t deadline = monotonicNs() + boundNs;
        for (auto& [id, link] : links) {
            Outbox& box = *link.box;
            std::lock_guard<std::mutex> lock(box.m);
            for (;;) {
                const std::int64_t now = monotonicNs();
                if (box.fd < 0 || !box.drain() || box.waiting.empty() || now >= deadline) break;
                pollfd p{box.fd, POLLOUT, 0};
                poll(&p, 1, static_cast<int>(std::min<std::int64_t>((deadline - now) / 1000000 + 1, 100)));
            }
        }
    }

    // mu held. A group left behind reports the losses it has not reported
    // yet; a snapshot being destroyed does not, as it may go at process exit
    // after the logger.
    void detach(bool reportLosses = true) {
        if (reportLosses) reportLoss(name, losses.flush());
        losses = LossReport();
        while (!links.empty()) closeLink(links.begin());
        linksByOwner.clear();
        skipped.clear();
        if (dir != nullptr) closedir(dir);
        dir = nullptr;
        name.clear();
        dirPath.clear();
        shared = false;
    }

    // mu held. Why an entry of that owner gets no connection now, or null.
    const char* overLimit(uid_t owner) const {
        const platform::ThreadGroupLimits limits = platform::threadGroupLimits();
        if (links.size() >= limits.maxGroupMembers) return limitRefusal<2>("the group has ", " members connected");
        if (owner == geteuid() || owner == 0) return nullptr;
        const auto it = linksByOwner.find(owner);
        if (it != linksByOwner.end() && it->second >= limits.maxMembersPerUser)
            return limitRefusal<3>("its user has ", " members connected");
        return nullptr;
    }

    // mu held.
    void skip(std::uint64_t id, std::uint64_t post, std::int64_t pauseNs, uid_t owner, const char* why) {
        const std::int64_t now = groupNowNs();
        const bool first = skipped.find(id) == skipped.end();
        try {
            skipped[id] = Skip{now + pauseNs, post};
        } catch (...) {
            return;
        }
        if (!first) return;
        counters().skippedMembers.fetch_add(1, std::memory_order_relaxed);
        if (lastSkipLineNs != INT64_MIN && now - lastSkipLineNs < kRefusalLogIntervalNs) return;
        lastSkipLineNs = now;
        platform::report(3, kLogModule, "group \"%s\": a member entry of uid %u is left unconnected: %s", name.c_str(),
                         static_cast<unsigned>(owner), why);
    }

    enum class Connect { Ok, Dead, Gone, Busy };

    // mu held. Whose entry this is, or false when it is none of a member's.
    bool memberEntry(const char* entry, uid_t* owner) {
        struct stat st {};
        if (fstatat(dirfd(dir), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        // Not a member of ours; in a shared group any member's entry is one,
        // since only root and the group's members can make one there.
        if (!S_ISSOCK(st.st_mode) || (st.st_uid != geteuid() && !shared)) return false;
        *owner = st.st_uid;
        return true;
    }

    // mu held. A new connection to one member, never blocking.
    Connect connectMember(const char* entry, int* out) {
        sockaddr_un addr{};
        socklen_t len = 0;
        if (!listener::entryAddress(dirfd(dir), dirPath, entry, &addr, &len)) return Connect::Gone;
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return Connect::Busy;
        if (inReserve(fd)) {  // the last descriptors are for the process's own checks
            close(fd);
            return Connect::Busy;
        }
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

    enum class Send { Sent, Queued, Full, Stalled, Broken };

    // mu held. One packet on a link: at once when nothing waits before it
    // and its socket has room, else queued behind what waits.
    Send sendOn(Link& link, const Packet& packet) {
        Outbox& box = *link.box;
        std::lock_guard<std::mutex> lock(box.m);
        if (box.fd < 0) return Send::Broken;
        if (!box.drain()) return Send::Broken;
        if (box.waiting.empty()) {
            if (send(box.fd, packet.data(), kPacketSize, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kPacketSize)) {
                box.stuckSinceNs = Outbox::kNotStuck;
                return Send::Sent;
            }
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) return Send::Broken;
            box.stuck();
        }
        if (box.waiting.size() >= platform::threadGroupLimits().memberQueue) {
            const bool stalled = box.stuckSinceNs != Outbox::kNotStuck && groupNowNs() - box.stuckSinceNs >= kStalledNs;
            return stalled ? Send::Stalled : Send::Full;
        }
        Flusher* flusher = Flusher::get();
        if (flusher == nullptr) return Send::Full;
        try {
            box.waiting.push_back(packet);
        } catch (...) {
            return Send::Full;
        }
        if (!flusher->arm(link.box)) {
            box.waiting.pop_back();
            return Send::Full;
        }
        return Send::Queued;
    }
};

chThreadGroupSnap::chThreadGroupSnap() : impl_(std::make_unique<Impl>()) {
    counters().snapshotsConstructed.fetch_add(1, std::memory_order_relaxed);
}

chThreadGroupSnap::~chThreadGroupSnap() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->flushWaiting(kFinalFlushNs);
    impl_->detach(false);
}

int chThreadGroupSnap::IsThreadGroupAlive() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->dir == nullptr) return 0;
    struct stat st {};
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
        struct stat st {};
        if (fstat(dirfd(impl_->dir), &st) == 0 && st.st_nlink != 0) return 1;
    }
    impl_->detach();
    if (!platform::isValidThreadGroupName(name)) return 0;
    std::string why;
    // The runtime directory itself may be root's system instance, readable
    // by all but writable by root alone; the groups below it stay private to
    // their owner. Opening it once binds the process to it.
    platform::linux_fs::Refusal cause{};
    const int scope = platform::linux_fs::openExistingRuntimeDirectory(&cause, &why);
    if (scope < 0) {
        if (!why.empty()) noteRefusal(why);
        return 0;
    }
    close(scope);
    why.clear();
    const std::string root = groupsRoot();
    const std::string path = root + "/" + name;
    const int state = inspectDir(root, &why);
    if (state == -1) noteRefusal(why);
    if (state != 1) return 0;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) noteRefusal(path + ": " + std::strerror(errno));
        return 0;
    }
    struct stat st {};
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
    std::uint8_t encoded[kPacketSize];
    encodePacket(encoded, message, wParam, lParam);
    Packet packet{};
    std::memcpy(packet.data(), encoded, kPacketSize);

    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl& s = *impl_;
    if (s.dir == nullptr) return -1;

    const std::uint64_t post = ++s.posts;
    int reached = 0;
    bool lostOne = false;
    auto lose = [&](const char* entry, uid_t owner) {
        lostOne = true;
        platform::group_core::countMemberLoss(s.name, entry, owner);
        reportLoss(s.name, s.losses.lost(platform::group_core::reportNow()));
    };
    bool removedAny = false;
    rewinddir(s.dir);
    while (const dirent* de = readdir(s.dir)) {
        std::uint64_t id = 0;
        if (!parseMemberName(de->d_name, &id)) continue;
        if (de->d_type != DT_SOCK && de->d_type != DT_UNKNOWN) continue;
        if (auto sk = s.skipped.find(id); sk != s.skipped.end()) {
            sk->second.seenInPost = post;
            if (groupNowNs() < sk->second.untilNs) continue;
        }

        // Two tries: a cached connection may have outlived its member; the
        // fresh connect then tells a dead member from a live one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto it = s.links.find(id);
            if (it == s.links.end()) {
                uid_t owner = 0;
                if (!s.memberEntry(de->d_name, &owner)) break;
                if (const char* why = s.overLimit(owner)) {
                    s.skip(id, post, kSkippedPauseNs, owner, why);
                    break;
                }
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
                    lose(de->d_name, owner);
                    break;
                }
                OutboxPtr box;
                try {
                    box = std::make_shared<Outbox>(fd);
                    it = s.links.emplace(id, Impl::Link{box, owner, post}).first;
                    ++s.linksByOwner[owner];
                } catch (...) {
                    if (box == nullptr) close(fd);
                    if (it != s.links.end()) s.closeLink(it);
                    lose(de->d_name, owner);
                    break;
                }
                s.skipped.erase(id);
            }
            it->second.seenInPost = post;
            const Impl::Send sent = s.sendOn(it->second, packet);
            if (sent == Impl::Send::Sent || sent == Impl::Send::Queued) {
                ++reached;
                break;
            }
            const uid_t owner = it->second.owner;
            if (sent == Impl::Send::Full) {
                lose(de->d_name, owner);
                break;
            }
            s.closeLink(it);
            if (sent == Impl::Send::Stalled) {
                lose(de->d_name, owner);
                s.skip(id, post, kStalledPauseNs, owner, "it has taken nothing from a full queue for 10 s");
                break;
            }
            if (attempt == 1) {
                lose(de->d_name, owner);
                break;
            }
        }
    }
    // Connections of members whose entries are gone (they left), and what
    // was skipped of them.
    for (auto it = s.links.begin(); it != s.links.end();) {
        auto next = std::next(it);
        if (it->second.seenInPost != post) s.closeLink(it);
        it = next;
    }
    for (auto it = s.skipped.begin(); it != s.skipped.end();) {
        it = it->second.seenInPost != post ? s.skipped.erase(it) : std::next(it);
    }
    // The tail of a flood of losses is reported by the first post after the
    // interval, lost or not.
    if (!lostOne && s.losses.pending()) reportLoss(s.name, s.losses.due(platform::group_core::reportNow()));
    // The group ends with its last member, also when that one died.
    if (removedAny) removeGroupDir(s.dirPath);  // only succeeds when no member is left
    return reached;
}
