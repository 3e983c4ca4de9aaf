// Thread groups on Windows: a member table per group and a packet ring per
// member in pagefile-backed mappings of the session namespace, a per-member
// mutex that reveals a dead member, and one receiver thread per process
// woken by an event (the objects are described in group_layout.h).
//
// Why rings in shared memory: a post must never wait for a member. A mailslot
// blocks its writer for seconds once a stalled reader's slot is full, and a
// pipe in PIPE_NOWAIT costs a few hundred microseconds per message under
// Wine; a ring costs a few atomic operations and one SetEvent, and a full
// ring refuses the message at once, which is counted as lost.
//
// Dead members: each member's ".alive" mutex is held by its process's
// receiver thread. A poster that finds it free (WAIT_ABANDONED when the
// process died, WAIT_OBJECT_0 when it has just left) removes the member from
// the table, and the group ends when no member is left. A group's table may
// outlive its members (posters hold it open), so it carries an epoch: a group
// that comes into being again under the same name is a new group.
#include "host/thread_group.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/common/group_wire.h"
#include "host/common/thread_group_core.h"
#include "platform/report.h"
#include "host/runtime.h"
#include "host/win32/group_layout.h"
#include "host/win32/win32_objects.h"

namespace {

using namespace platform::win32::groups;
using platform::group_core::counters;
using platform::group_core::Delivery;
using platform::group_core::LossReport;
using platform::group_wire::kPacketSize;

constexpr const char* kLogModule = "ThreadGroup";

// A joiner or leaver waits this long for the table's lock; only a process
// stopped while it changes the table holds it longer.
constexpr DWORD kTableLockWaitMs = 2000;
// A ring position claimed but not published for this long belongs to a poster
// that died (or stalled) half-way: the member skips it.
constexpr ULONGLONG kAbandonedSlotMs = 500;

void reportLoss(const std::string& group, std::uint64_t n) {
    if (n == 0) return;
    platform::report(3, kLogModule,
                     "group \"%s\": a member's queue is full; %llu message(s) lost since the last report",
                     group.c_str(), static_cast<unsigned long long>(n));
}

void refuse(const std::string& why) {
    counters().droppedForeign.fetch_add(1, std::memory_order_relaxed);
    platform::win32::reportOnce(platform::win32::Refusal::ForeignOwner, why);
}

std::uint64_t randomId() {
    static std::mutex m;
    static std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seed{rd(),
                           rd(),
                           rd(),
                           rd(),
                           static_cast<unsigned>(GetCurrentProcessId()),
                           static_cast<unsigned>(GetTickCount())};
        return std::mt19937_64(seed);
    }();
    std::lock_guard<std::mutex> lock(m);
    std::uint64_t v = 0;
    while (v == 0) v = rng();
    return v;
}

// A handle that closes itself.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h != nullptr; }
};

// A view with the mapping it came from.
template <typename T>
struct View {
    Handle mapping;
    T* p = nullptr;
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&& o) noexcept : mapping(std::move(o.mapping)), p(std::exchange(o.p, nullptr)) {}
    View& operator=(View&& o) noexcept {
        if (this != &o) {
            reset();
            mapping = std::move(o.mapping);
            p = std::exchange(o.p, nullptr);
        }
        return *this;
    }
    ~View() { reset(); }
    void reset() {
        if (p != nullptr) UnmapViewOfFile(p);
        p = nullptr;
        mapping.reset();
    }
    explicit operator bool() const { return p != nullptr; }
};

// Opens (or, with create, makes) a mapping of sizeof(T); an existing one
// must be ours. 1 mapped, 0 absent, -1 refused or failed (why says so).
template <typename T>
int mapObject(const std::string& name, bool create, View<T>* out, bool* existed, std::string* why) {
    HANDLE h = nullptr;
    *existed = false;
    if (create) {
        SECURITY_ATTRIBUTES* sa = platform::win32::ownerOnlyAttributes();
        if (sa == nullptr) {
            *why = "cannot build an owner-only security descriptor for " + name;
            return -1;
        }
        h = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, static_cast<DWORD>(sizeof(T)),
                               name.c_str());
        *existed = h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    } else {
        // READ_CONTROL: the owner check reads the object's descriptor.
        h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name.c_str());
        *existed = h != nullptr;
    }
    if (h == nullptr) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return 0;
        *why = "cannot open " + name + ": " + platform::win32::errorText(err);
        return -1;
    }
    Handle mapping(h);
    if (*existed && !platform::win32::ownedByCaller(h, name, why)) return -1;
    void* view = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(T));
    if (view == nullptr) {
        *why = "cannot map " + name + ": " + platform::win32::errorText(GetLastError());
        return -1;
    }
    out->reset();
    out->mapping = std::move(mapping);
    out->p = static_cast<T*>(view);
    return 1;
}

// Opens a mutex or event that must be ours. 1, 0 absent, -1 refused.
int openSync(bool mutex, const std::string& name, Handle* out, std::string* why) {
    HANDLE h = mutex ? OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str())
                     : OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str());
    if (h == nullptr) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return 0;
        *why = "cannot open " + name + ": " + platform::win32::errorText(err);
        return -1;
    }
    Handle owned(h);
    if (!platform::win32::ownedByCaller(h, name, why)) return -1;
    *out = std::move(owned);
    return 1;
}

// Creates the table's lock or opens the existing one (which must be ours).
bool makeLock(const std::string& name, Handle* out, std::string* why) {
    SECURITY_ATTRIBUTES* sa = platform::win32::ownerOnlyAttributes();
    HANDLE h = sa != nullptr ? CreateMutexA(sa, FALSE, name.c_str()) : nullptr;
    if (h == nullptr) {
        *why = "cannot create " + name + ": " + platform::win32::errorText(GetLastError());
        return false;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    Handle owned(h);
    if (existed && !platform::win32::ownedByCaller(h, name, why)) return false;
    *out = std::move(owned);
    return true;
}

// The table's lock, held for a scope. A holder that died leaves it
// abandoned, which we take as ours: the table's seqlock tells readers
// whether its change got finished.
class TableLock {
public:
    TableLock(HANDLE lock, DWORD waitMs) : lock_(lock) {
        const DWORD rc = WaitForSingleObject(lock, waitMs);
        held_ = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
    }
    ~TableLock() {
        if (held_) ReleaseMutex(lock_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool held() const { return held_; }

private:
    HANDLE lock_;
    bool held_ = false;
};

class Receiver;

}  // namespace

// --- chThreadGroupMember --------------------------------------------------------

struct chThreadGroupMember::Impl {
    std::atomic<bool> joined{false};
    platform::group_core::MemberDelivery delivery;

    // Set by join before the receiver knows the member; then read by the
    // receiver thread under its lock and released by leave after the receiver
    // has let go of it.
    std::string group;
    std::uint64_t id = 0;
    View<Ring> ring;
    View<GroupTable> table;
    Handle tableLock;
    HANDLE alive = nullptr;  // owned by the receiver thread, closed there

    // Guarded by the receiver's lock: a position that a poster claimed and
    // has not published yet, and since when.
    std::uint32_t stalledPos = 0;
    ULONGLONG stalledSince = 0;
    bool stalled = false;
};

namespace {

using MemberPtr = std::shared_ptr<chThreadGroupMember::Impl>;

std::atomic<bool> receiverGone{false};

// Holds every ".alive" mutex of the process. A mutex belongs to the thread
// that took it and is abandoned when that thread ends, so the thread must
// live as long as the memberships, and it must never wait for anyone's
// callback (a callback may wait for a thread that joins).
class MutexHolder {
public:
    static MutexHolder* get() {
        static MutexHolder* h = new MutexHolder;  // never destroyed, like the receiver
        static const Stopper stopper{h};
        return h->started_ ? h : nullptr;
    }

    // Creates the named mutex, owned by the holder thread. Null (why says
    // so) when it exists already or cannot be made.
    HANDLE take(const std::string& name, std::string* why) {
        HANDLE out = nullptr;
        run([&] {
            SECURITY_ATTRIBUTES* sa = platform::win32::ownerOnlyAttributes();
            HANDLE h = sa != nullptr ? CreateMutexA(sa, TRUE, name.c_str()) : nullptr;
            if (h == nullptr) {
                *why = "cannot create " + name + ": " + platform::win32::errorText(GetLastError());
            } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
                CloseHandle(h);
                *why = name + " exists already";
            } else {
                out = h;
            }
        });
        return out;
    }

    // Releases and closes it, without waiting.
    void give(HANDLE h) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            CloseHandle(h);  // its thread has ended: abandoned already
            return;
        }
        commands_.push_back([h] {
            ReleaseMutex(h);
            CloseHandle(h);
        });
        cv_.notify_all();
    }

private:
    struct Stopper {
        MutexHolder* h;
        ~Stopper() { h->stop(); }
    };

    MutexHolder() {
        try {
            thread_ = std::thread([this] { loop(); });
            started_ = true;
        } catch (const std::system_error&) {}
    }

    void run(const std::function<void()>& fn) {
        bool done = false;
        std::unique_lock<std::mutex> lock(mu_);
        if (stopped_) return;
        commands_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> l(mu_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(lock, [&] { return done || stopped_; });
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopped_) {
            cv_.wait(lock, [&] { return stopped_ || !commands_.empty(); });
            while (!commands_.empty() && !stopped_) {
                std::function<void()> command = std::move(commands_.front());
                commands_.pop_front();
                lock.unlock();
                command();
                lock.lock();
            }
        }
    }

    // At exit: the thread ends, and with it every membership's mutex is
    // abandoned, which tells posters that those members are gone.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopped_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    std::thread thread_;
    bool started_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> commands_;  // guarded by mu_
    bool stopped_ = false;                        // guarded by mu_
};

class Receiver {
public:
    // Started on first use and never destroyed (a membership may be left on
    // any thread during exit); its thread stops when statics go.
    static Receiver* get() {
        static Receiver* r = new Receiver;
        static const Stopper stopper{r};
        return r->usable() ? r : nullptr;
    }

    bool usable() const { return wake_ && started_; }
    std::uint64_t tag() const { return tag_; }

    void add(const MemberPtr& m) {
        std::lock_guard<std::mutex> lock(mu_);
        m->stalled = false;  // a fresh ring
        members_.push_back(m);
        SetEvent(wake_.h);  // messages may be waiting already
    }

    // Nothing more is read for the member once it returns.
    void remove(const MemberPtr& m) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = members_.begin(); it != members_.end(); ++it) {
            if (*it == m) {
                members_.erase(it);
                break;
            }
        }
    }

private:
    struct Stopper {
        Receiver* r;
        ~Stopper() { r->stop(); }
    };

    Receiver() : tag_(randomId()) {
        SECURITY_ATTRIBUTES* sa = platform::win32::ownerOnlyAttributes();
        if (sa == nullptr) return;
        wake_ = Handle(CreateEventA(sa, FALSE, FALSE, wakeName(tag_).c_str()));
        if (!wake_) return;
        started_ = thread_.start([this] { run(); });
    }

    void stop() {
        receiverGone.store(true);
        stopFlag_.store(true);
        if (wake_) SetEvent(wake_.h);
        thread_.finish();
        std::lock_guard<std::mutex> lock(mu_);
        members_.clear();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        bool stalled = false;
        while (!stopFlag_.load()) {
            lock.unlock();
            // Posters set the event after each write. While a ring waits for
            // a poster that may have died half-way, come back to it.
            WaitForSingleObject(wake_.h, stalled ? 100 : INFINITE);
            lock.lock();
            bool more = false;
            stalled = false;
            // A copy: a callback may join or leave, and drain() checks that
            // its member is still there after each one.
            batch_.assign(members_.begin(), members_.end());
            for (const MemberPtr& m : batch_) {
                if (stopFlag_.load()) break;
                more = drain(m, lock) || more;
                stalled = stalled || m->stalled;
            }
            batch_.clear();
            if (more) SetEvent(wake_.h);
        }
    }

    // mu_ held by lock; released around each callback. Reads a bounded batch
    // so that one busy member cannot starve the others. True when the ring
    // still holds messages.
    bool drain(const MemberPtr& m, std::unique_lock<std::mutex>& lock) {
        for (int n = 0; n < 32; ++n) {
            if (std::find(members_.begin(), members_.end(), m) == members_.end()) return false;
            Ring& r = *m->ring.p;
            const std::uint32_t pos = r.head.load(std::memory_order_relaxed);
            RingSlot& slot = r.ring[pos & (kRingSlots - 1)];
            const std::uint32_t seq = slot.seq.load(std::memory_order_acquire);
            if (seq != pos + 1) {
                if (r.tail.load(std::memory_order_relaxed) == pos) {
                    m->stalled = false;
                    return false;  // empty
                }
                // Claimed but not yet published: a poster is writing, or
                // died while it did.
                const ULONGLONG now = GetTickCount64();
                if (!m->stalled || m->stalledPos != pos) {
                    m->stalled = true;
                    m->stalledPos = pos;
                    m->stalledSince = now;
                    return true;
                }
                if (now - m->stalledSince < kAbandonedSlotMs) return true;
                std::uint32_t expected = pos;
                if (slot.seq.compare_exchange_strong(expected, pos + kRingSlots, std::memory_order_acq_rel)) {
                    r.head.store(pos + 1, std::memory_order_relaxed);
                    counters().lostFullQueue.fetch_add(1, std::memory_order_relaxed);
                }
                m->stalled = false;
                continue;
            }
            std::uint8_t packet[kPacketSize];
            std::memcpy(packet, slot.packet, kPacketSize);
            slot.seq.store(pos + kRingSlots, std::memory_order_release);
            r.head.store(pos + 1, std::memory_order_relaxed);
            m->stalled = false;
            platform::group_wire::Message decoded;
            if (!platform::group_wire::decodePacket(packet, kPacketSize, &decoded)) {
                counters().droppedMalformed.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            msgObject msg;
            msg.message = decoded.message;
            msg.wParam = decoded.wParam;
            msg.lParam = decoded.lParam;
            lock.unlock();
            m->delivery.deliver(msg);
            lock.lock();
        }
        return true;
    }

    const std::uint64_t tag_;
    Handle wake_;
    platform::group_core::ReceiverThread thread_;
    bool started_ = false;
    std::atomic<bool> stopFlag_{false};
    std::mutex mu_;
    std::vector<MemberPtr> members_;  // guarded by mu_
    std::vector<MemberPtr> batch_;    // receiver thread only
};

// Leave's cleanup: the table slot, then the receiver's hold on the ring, then
// the member's own objects.
void releaseMember(const MemberPtr& m, Receiver* receiver) {
    if (m->table && m->tableLock) {
        TableLock lock(m->tableLock.h, kTableLockWaitMs);
        // Without the lock (its holder is stopped) posters find the member
        // gone by its free ".alive" mutex and remove it themselves.
        if (lock.held()) removeFromTable(*m->table.p, m->id);
    }
    if (receiver != nullptr) receiver->remove(m);
    if (HANDLE alive = std::exchange(m->alive, nullptr)) {
        if (MutexHolder* holder = MutexHolder::get()) holder->give(alive);
    }
    m->ring.reset();
    m->table.reset();
    m->tableLock.reset();
}

}  // namespace

chThreadGroupMember::chThreadGroupMember() : impl_(std::make_shared<Impl>()) {}

chThreadGroupMember::~chThreadGroupMember() { LeaveThreadGroup(); }

bool chThreadGroupMember::JoinThreadGroup(const std::string& name, Callback callback, std::string* errorText) {
    auto fail = [&](const std::string& text) {
        if (errorText != nullptr) *errorText = text;
        return false;
    };
    if (!platform::isValidThreadGroupName(name)) return fail("invalid group name \"" + name + "\"");
    LeaveThreadGroup();
    std::string why;
    if (!platform::ensureRuntimeDirectory(&why)) return fail(why);
    Receiver* receiver = Receiver::get();
    if (receiver == nullptr) return fail("cannot start the group receiver thread");

    const MemberPtr m = impl_;
    m->group = name;
    // The member's ring, under a name nobody uses.
    for (int attempt = 0;; ++attempt) {
        m->id = randomId();
        bool existed = false;
        const int rc = mapObject(ringName(name, m->id), true, &m->ring, &existed, &why);
        if (rc != 1) return fail(why);
        if (!existed) break;
        m->ring.reset();
        if (attempt == 8) return fail("cannot find a free member name in group \"" + name + "\"");
    }
    initRing(*m->ring.p);

    MutexHolder* holder = MutexHolder::get();
    if (holder == nullptr) return fail("cannot start the group mutex thread");
    m->alive = holder->take(aliveName(name, m->id), &why);
    if (m->alive == nullptr) return fail(why.empty() ? "the group mutex thread has stopped" : why);

    bool existed = false;
    if (mapObject(tableName(name), true, &m->table, &existed, &why) != 1 ||
        !makeLock(lockName(name), &m->tableLock, &why)) {
        releaseMember(m, receiver);
        return fail(why);
    }
    {
        TableLock lock(m->tableLock.h, kTableLockWaitMs);
        if (!lock.held()) {
            releaseMember(m, receiver);
            return fail("group \"" + name + "\": its table stays locked by another process");
        }
        GroupTable& t = *m->table.p;
        if (!initTable(t)) {
            releaseMember(m, receiver);
            return fail("group \"" + name + "\": a table of another layout version");
        }
        if (!addToTable(t, m->id, receiver->tag())) {
            releaseMember(m, receiver);
            return fail("group \"" + name + "\" has " + std::to_string(kMaxMembers) + " members already");
        }
    }
    m->delivery.open(std::make_shared<const Delivery>(Delivery{name, std::move(callback)}));
    receiver->add(m);
    m->joined.store(true);
    return true;
}

void chThreadGroupMember::LeaveThreadGroup() {
    const MemberPtr m = impl_;
    if (!m->joined.exchange(false)) return;
    releaseMember(m, receiverGone.load() ? nullptr : Receiver::get());
    m->delivery.close();
}

bool chThreadGroupMember::IsJoined() const { return platform::group_core::isJoined(*impl_); }

std::string chThreadGroupMember::GroupName() const { return platform::group_core::joinedGroup(*impl_); }

// --- chThreadGroupSnap -----------------------------------------------------------

struct chThreadGroupSnap::Impl {
    std::mutex mu;
    std::string name;         // guarded by mu; "" when detached
    View<GroupTable> table;   // guarded by mu
    Handle tableLock;         // guarded by mu
    std::uint32_t epoch = 0;  // guarded by mu; the group's, when attached
    struct Link {
        View<Ring> ring;
        Handle alive;
        HANDLE wake = nullptr;  // owned by wakes
        std::uint64_t seenInPost = 0;
    };
    std::unordered_map<std::uint64_t, Link> links;    // guarded by mu; member id -> its objects
    std::unordered_map<std::uint64_t, Handle> wakes;  // guarded by mu; receiver -> its event
    std::vector<TableEntry> members;                  // guarded by mu; the last table read
    std::uint64_t posts = 0;                          // guarded by mu
    LossReport losses;                                // guarded by mu

    // mu held.
    void detach(bool reportLosses = true) {
        if (reportLosses) reportLoss(name, losses.flush());
        losses = LossReport();
        links.clear();
        wakes.clear();
        members.clear();
        table.reset();
        tableLock.reset();
        name.clear();
    }

    // mu held.
    bool alive() const {
        return table && table.p->members.load(std::memory_order_acquire) != 0 &&
               table.p->epoch.load(std::memory_order_relaxed) == epoch;
    }

    // mu held. The objects of one member; false when it is gone or refused.
    // *dead: its ring is gone while its entry stays (its process died).
    bool link(const TableEntry& e, Link** out, bool* dead) {
        *dead = false;
        auto it = links.find(e.id);
        if (it != links.end()) {
            *out = &it->second;
            return true;
        }
        std::string why;
        Link l;
        bool existed = false;
        const int rc = mapObject(ringName(name, e.id), false, &l.ring, &existed, &why);
        if (rc == 0) {
            *dead = true;
            return false;
        }
        if (rc < 0) {
            refuse(why);
            return false;
        }
        if (l.ring.p->magic.load(std::memory_order_acquire) != kRingMagic || l.ring.p->version != kLayoutVersion ||
            l.ring.p->slots != kRingSlots) {
            return false;  // still being made, or not ours to understand
        }
        const int arc = openSync(true, aliveName(name, e.id), &l.alive, &why);
        if (arc == 0) {
            *dead = true;
            return false;
        }
        if (arc < 0) {
            refuse(why);
            return false;
        }
        auto w = wakes.find(e.receiver);
        if (w == wakes.end()) {
            Handle event;
            if (openSync(false, wakeName(e.receiver), &event, &why) != 1) {
                if (!why.empty()) refuse(why);
                *dead = why.empty();  // no receiver of that name any more
                return false;
            }
            w = wakes.emplace(e.receiver, std::move(event)).first;
        }
        l.wake = w->second.h;
        *out = &links.emplace(e.id, std::move(l)).first->second;
        return true;
    }
};

chThreadGroupSnap::chThreadGroupSnap() : impl_(std::make_unique<Impl>()) {
    counters().snapshotsConstructed.fetch_add(1, std::memory_order_relaxed);
}

chThreadGroupSnap::~chThreadGroupSnap() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->detach(false);  // may run at exit, after the logger
}

int chThreadGroupSnap::IsThreadGroupAlive() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->table) return 0;
    if (impl_->alive()) return 1;
    impl_->detach();
    return 0;
}

int chThreadGroupSnap::OpenThreadGroup(const std::string& name) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Attached to that living group already: keep the links, so that nothing
    // queued through them is overtaken.
    if (impl_->table && impl_->name == name && impl_->alive()) return 1;
    impl_->detach();
    if (!platform::isValidThreadGroupName(name) || !platform::ensureRuntimeDirectory(nullptr)) return 0;
    std::string why;
    bool existed = false;
    const int rc = mapObject(tableName(name), false, &impl_->table, &existed, &why);
    if (rc < 0) refuse(why);
    if (rc != 1) return 0;
    const int lrc = openSync(true, lockName(name), &impl_->tableLock, &why);
    if (lrc < 0) refuse(why);
    if (lrc != 1 || impl_->table.p->magic.load(std::memory_order_acquire) != kTableMagic ||
        impl_->table.p->members.load(std::memory_order_acquire) == 0) {
        impl_->table.reset();
        impl_->tableLock.reset();
        return 0;
    }
    impl_->epoch = impl_->table.p->epoch.load(std::memory_order_relaxed);
    impl_->name = name;
    return 1;
}

int chThreadGroupSnap::PostGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    std::uint8_t packet[kPacketSize];
    platform::group_wire::encodePacket(packet, message, wParam, lParam);

    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.table) return -1;
    // A table that a writer keeps changing (or left half-changed): the
    // members of the last good read.
    std::vector<TableEntry> fresh;
    if (readTable(*s.table.p, &fresh)) s.members = std::move(fresh);

    const std::uint64_t post = ++s.posts;
    int reached = 0;
    bool lostOne = false;
    auto lose = [&](std::uint64_t member) {
        lostOne = true;
        platform::group_core::countMemberLoss(s.name, platform::group_wire::memberName(member), 0);
        reportLoss(s.name, s.losses.lost(platform::group_core::reportNow()));
    };
    auto removeDead = [&](std::uint64_t id) {
        s.links.erase(id);
        TableLock tableLock(s.tableLock.h, 0);  // never wait: the next post tries again
        if (tableLock.held() && removeFromTable(*s.table.p, id)) {
            counters().removedDead.fetch_add(1, std::memory_order_relaxed);
        }
    };
    for (const TableEntry& e : s.members) {
        Impl::Link* l = nullptr;
        bool dead = false;
        if (!s.link(e, &l, &dead)) {
            if (dead) removeDead(e.id);
            continue;
        }
        l->seenInPost = post;
        const DWORD rc = WaitForSingleObject(l->alive.h, 0);
        if (rc != WAIT_TIMEOUT) {
            // Free: the member left (it is leaving the table) or its process
            // died (WAIT_ABANDONED). Either way nobody reads its ring.
            if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) ReleaseMutex(l->alive.h);
            removeDead(e.id);
            continue;
        }
        if (enqueue(*l->ring.p, packet) == Enqueue::Full) {
            lose(e.id);
            continue;
        }
        SetEvent(l->wake);
        ++reached;
    }
    for (auto it = s.links.begin(); it != s.links.end();) {
        it = it->second.seenInPost != post ? s.links.erase(it) : std::next(it);
    }
    if (!lostOne && s.losses.pending()) reportLoss(s.name, s.losses.due(platform::group_core::reportNow()));
    return reached;
}

namespace platform {
// Windows groups are the caller's own; none is shared with a system group.
bool prepareSharedThreadGroup(const std::string&, std::string*) { return true; }
}  // namespace platform
