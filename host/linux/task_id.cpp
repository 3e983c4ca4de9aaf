// Task identifiers on Linux.
//
// A shared registry file ("tasks" in the runtime directory) holds one 32-bit
// word per slot: a generation and an in-use bit. A thread's identifier is
// (generation << 16) | slot. While the thread lives, its process holds an
// open-file-description lock on the slot's byte of that file; the kernel drops
// the lock when the process dies, however it dies, and the thread drops it
// when it ends. So an identifier is valid exactly while the slot still carries
// its generation and someone holds the slot's lock. Kernel thread ids are not
// part of it at all, which is why their reuse cannot revive an ended task.
//
// Taking a slot over. An allocator first takes the slot's claim lock, on the
// word's second byte: it makes allocators of all processes take turns on a
// slot, and the kernel drops it with a dead allocator, so a claim that an
// allocator left behind when it died half-way is known as stale to the next
// one and costs no slot for good. The threads of one process lock through one
// open file description, in which a second lock on the same byte is no
// exclusion at all (the kernel merges it into the first, and either unlock
// drops both); so within a process, registering and ending take turns.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base.h"
#include "host/common/refusals.h"
#include "host/common/task_ids.h"
#include "host/linux/fs_checks.h"
#include "host/linux/task_registry.h"
#include "host/runtime.h"

namespace fs = platform::linux_fs;

namespace {

constexpr const char* kRegistryName = "tasks";
using platform::task_ids::kClaimBit;
using platform::task_ids::kSlotBits;
using platform::task_ids::kSlots;
using platform::task_ids::nextGeneration;
constexpr long kHeaderBytes = 64;
constexpr long kRegistryBytes = kHeaderBytes + 4L * kSlots;

struct RegistryView {
    std::atomic<std::uint32_t>* cursor;  // next slot to try, shared by every process
    std::atomic<std::uint32_t>* slots;   // claim bit | (generation << 1) | in use
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Process-wide state; set up once, except that a forked child replaces holdFd.
std::mutex g_setupMutex;
std::atomic<bool> g_ready{false};
RegistryView g_view{};
int g_probeFd = -1;             // asks whether a slot's lock is held
std::atomic<int> g_holdFd{-1};  // holds the locks of this process's live tasks
// Registering and ending tasks of this process take turns on it.
std::mutex g_turnMutex;
std::atomic<platform::task_registry::Hook> g_hook{nullptr};

void atStage(platform::task_registry::Stage stage, std::uint32_t slot) {
    if (auto hook = g_hook.load(std::memory_order_acquire)) hook(stage, slot);
}

off_t lockOffset(std::uint32_t slot) { return static_cast<off_t>(kHeaderBytes + 4L * slot); }
off_t claimOffset(std::uint32_t slot) { return lockOffset(slot) + 1; }

// Never waits: a lock held elsewhere means the slot is someone else's.
bool setLockAt(int fd, off_t offset, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}
bool setSlotLock(int fd, std::uint32_t slot, short type) { return setLockAt(fd, lockOffset(slot), type); }

// Held by a lock other than one through probeFd: some live process holds it.
bool slotLockHeld(std::uint32_t slot) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = lockOffset(slot);
    fl.l_len = 1;
    if (fcntl(g_probeFd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// A second open file description of the registry, so that its locks are
// apart from the ones probeFd sees.
int reopen(int fd) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

struct CurrentTask {
    std::uint32_t id = 0;
    ~CurrentTask();
};
thread_local CurrentTask t_task;

// A fork while another thread registers or ends a task must not leave the
// child a turn that nobody will give back.
void beforeFork() { g_turnMutex.lock(); }
void afterForkInParent() { g_turnMutex.unlock(); }

void afterForkInChild() {
    g_turnMutex.unlock();
    // The parent's tasks are not ours: forget this thread's identifier and
    // stop sharing the parent's lock description, which would keep the
    // parent's ended tasks looking alive for as long as we live.
    t_task.id = 0;
    int old = g_holdFd.load();
    if (old >= 0) {
        g_holdFd.store(reopen(g_probeFd));
        close(old);
    }
}

bool setUp() {
    if (g_ready.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (g_ready.load(std::memory_order_relaxed)) return true;

    fs::Refusal cause{};
    std::string why;
    int dirFd = fs::openRuntimeDirectory(&cause, &why);
    if (dirFd < 0) {
        fs::reportOnce(cause, why);
        return false;
    }
    int fd = -1;
    bool readOnly = false;
    const bool ours = fs::ownsDirectory(dirFd);
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = fs::openCheckedFile(dirFd, kRegistryName, kRegistryBytes, &cause, &why, &readOnly);
        if (fd >= 0) break;
        // In root's scope another user only reads a registry that exists.
        if (!why.empty() || !ours) {
            fs::reportOnce(cause, why);
            break;
        }
        // Absent: an all-zero registry is a valid empty one, so no lock is
        // needed to create it; a racing creator simply wins the link.
        const std::string temp = fs::temporaryName(kRegistryName);
        fs::Refusal failure = fs::Refusal::ObjectIo;
        int tfd = fs::createTemporaryFile(dirFd, temp, kRegistryBytes, &why, &failure);
        if (tfd < 0) {
            fs::reportOnce(failure, why);
            break;
        }
        int rc = fs::publishFile(dirFd, temp, kRegistryName);
        if (rc == 0)
            fd = tfd;
        else
            close(tfd);
    }
    close(dirFd);
    if (fd < 0) return false;

    // Read-only, this process only asks whether tasks live (the lock probe
    // needs no write access) and registers none of its own.
    void* p = mmap(nullptr, static_cast<std::size_t>(kRegistryBytes), readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    int holdFd = p == MAP_FAILED || readOnly ? -1 : reopen(fd);
    if (p == MAP_FAILED || (holdFd < 0 && !readOnly)) {
        fs::reportOnce(fs::Refusal::ObjectIo,
                       "cannot map the task registry in " + platform::runtimeDirectory() + ": " + std::strerror(errno));
        if (p != MAP_FAILED) munmap(p, static_cast<std::size_t>(kRegistryBytes));
        close(fd);
        return false;
    }
    auto* base = static_cast<unsigned char*>(p);
    g_view.cursor = reinterpret_cast<std::atomic<std::uint32_t>*>(base);
    g_view.slots = reinterpret_cast<std::atomic<std::uint32_t>*>(base + kHeaderBytes);
    g_probeFd = fd;
    g_holdFd.store(holdFd);
    static std::once_flag atforkOnce;
    std::call_once(atforkOnce, [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
    g_ready.store(true, std::memory_order_release);
    return true;
}

// Takes a slot whose claim lock the caller holds: the generation taken, or 0
// when the slot is in use. Every change of a slot's word is made under its
// claim lock, except that an ending task clears its own in-use bit after
// releasing its lock (which a claimer's compare-and-swap then notices).
std::uint32_t takeSlot(int holdFd, std::uint32_t slot) {
    std::uint32_t word = g_view.slots[slot].load(std::memory_order_acquire);
    // A slot in use whose lock nobody holds belonged to a dead task. A claim
    // bit seen here is stale: its allocator died, or its claim lock would
    // still be held.
    if ((word & 1) && slotLockHeld(slot)) return 0;
    // The claim bit makes the old identifier invalid before its lock is ours.
    if (!g_view.slots[slot].compare_exchange_strong(word, word | kClaimBit, std::memory_order_acq_rel)) return 0;
    atStage(platform::task_registry::Stage::SlotClaimed, slot);
    if (!setSlotLock(holdFd, slot, F_WRLCK)) {
        // Still held: its task is alive or just ending. Leave it be.
        g_view.slots[slot].store(word, std::memory_order_release);
        return 0;
    }
    const std::uint32_t gen = nextGeneration(word & ~kClaimBit);
    g_view.slots[slot].store(gen << 1 | 1, std::memory_order_release);
    return gen;
}

std::uint32_t registerCurrentTask() {
    if (!setUp()) return 0;
    std::lock_guard<std::mutex> turn(g_turnMutex);
    const int holdFd = g_holdFd.load();
    if (holdFd < 0) {
        platform::refusals::note("the task registry " + platform::runtimeObjectName(kRegistryName) +
                                 " is root's: a process of uid " + std::to_string(geteuid()) +
                                 " only reads it and registers no task there");
        return 0;
    }
    const std::uint32_t start = g_view.cursor->fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t n = 0; n < kSlots; ++n) {
        const std::uint32_t slot = (start + n) & (kSlots - 1);
        const std::uint32_t word = g_view.slots[slot].load(std::memory_order_acquire);
        if ((word & 1) && !(word & kClaimBit) && slotLockHeld(slot)) continue;  // alive: spare the claim
        if (!setLockAt(holdFd, claimOffset(slot), F_WRLCK)) continue;           // another allocator is here
        const std::uint32_t gen = takeSlot(holdFd, slot);
        setLockAt(holdFd, claimOffset(slot), F_UNLCK);
        if (gen != 0) return platform::task_ids::makeId(gen, slot);
    }
    return 0;
}

CurrentTask::~CurrentTask() {
    if (id == 0 || !g_ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> turn(g_turnMutex);
    const std::uint32_t slot = id & (kSlots - 1);
    const std::uint32_t gen = id >> kSlotBits;
    atStage(platform::task_registry::Stage::SlotReleasing, slot);
    // The lock goes first: a slot that reads as free is then never still
    // locked by its old task.
    int holdFd = g_holdFd.load();
    if (holdFd >= 0) setSlotLock(holdFd, slot, F_UNLCK);
    std::uint32_t expected = gen << 1 | 1;
    g_view.slots[slot].compare_exchange_strong(expected, gen << 1, std::memory_order_acq_rel);
    id = 0;
}

}  // namespace

namespace platform::task_registry {
void setHook(Hook hook) { g_hook.store(hook, std::memory_order_release); }
void setNextSlot(std::uint32_t slot) {
    if (setUp()) g_view.cursor->store(slot & (kSlots - 1), std::memory_order_relaxed);
}
}  // namespace platform::task_registry

std::uint32_t etlGetCurrentTaskId() {
    if (t_task.id == 0) t_task.id = registerCurrentTask();
    return t_task.id;
}

int etlIsValidTaskID(std::uint32_t id) {
    namespace ids = platform::task_ids;
    if (!ids::wellFormed(id) || !setUp()) return 0;
    const std::uint32_t slot = ids::slotOf(id);
    const std::uint32_t word = ids::inUseWord(ids::generationOf(id));
    if (g_view.slots[slot].load(std::memory_order_acquire) != word) return 0;
    if (!slotLockHeld(slot)) return 0;
    // The slot may have been freed and taken again while we asked.
    return g_view.slots[slot].load(std::memory_order_acquire) == word ? 1 : 0;
}
