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
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base.h"
#include "platform/linux/fs_checks.h"
#include "platform/runtime.h"

namespace fs = platform::linux_fs;

namespace {

constexpr const char* kRegistryName = "tasks";
constexpr std::uint32_t kSlotBits = 16;
constexpr std::uint32_t kSlots = 1u << kSlotBits;
constexpr std::uint32_t kGenerationMask = 0xFFFF;
constexpr std::uint32_t kClaimBit = 0x80000000u;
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

off_t lockOffset(std::uint32_t slot) { return static_cast<off_t>(kHeaderBytes + 4L * slot); }

bool setSlotLock(int fd, std::uint32_t slot, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = lockOffset(slot);
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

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

void afterForkInChild() {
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
        if (rc == 0) fd = tfd;
        else close(tfd);
    }
    close(dirFd);
    if (fd < 0) return false;

    // Read-only, this process only asks whether tasks live (the lock probe
    // needs no write access) and registers none of its own.
    void* p = mmap(nullptr, static_cast<std::size_t>(kRegistryBytes), readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    int holdFd = p == MAP_FAILED || readOnly ? -1 : reopen(fd);
    if (p == MAP_FAILED || (holdFd < 0 && !readOnly)) {
        fs::reportOnce(fs::Refusal::ObjectIo, "cannot map the task registry in " + platform::runtimeDirectory() + ": " +
                                                  std::strerror(errno));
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
    std::call_once(atforkOnce, [] { pthread_atfork(nullptr, nullptr, afterForkInChild); });
    g_ready.store(true, std::memory_order_release);
    return true;
}

std::uint32_t nextGeneration(std::uint32_t word) {
    std::uint32_t gen = ((word >> 1) + 1) & kGenerationMask;
    return gen == 0 ? 1 : gen;  // generation 0 would make identifier 0 possible
}

// Every change of a slot's word happens while its changer holds the slot's
// lock, except the claim bit, which makes allocators exclusive before they
// take the lock and makes the old identifier invalid at once.
std::uint32_t registerCurrentTask() {
    if (!setUp()) return 0;
    const int holdFd = g_holdFd.load();
    if (holdFd < 0) return 0;
    const std::uint32_t start = g_view.cursor->fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t n = 0; n < kSlots; ++n) {
        const std::uint32_t slot = (start + n) & (kSlots - 1);
        std::uint32_t word = g_view.slots[slot].load(std::memory_order_acquire);
        if (word & kClaimBit) continue;  // another allocator is at work here
        // A slot in use whose lock nobody holds belonged to a dead process.
        if ((word & 1) && slotLockHeld(slot)) continue;
        if (!g_view.slots[slot].compare_exchange_strong(word, word | kClaimBit, std::memory_order_acq_rel)) continue;
        if (!setSlotLock(holdFd, slot, F_WRLCK, false)) {
            // Still held: its task is alive or just ending. Leave it be.
            g_view.slots[slot].store(word, std::memory_order_release);
            continue;
        }
        const std::uint32_t gen = nextGeneration(word);
        g_view.slots[slot].store(gen << 1 | 1, std::memory_order_release);
        return gen << kSlotBits | slot;
    }
    return 0;
}

CurrentTask::~CurrentTask() {
    if (id == 0 || !g_ready.load(std::memory_order_acquire)) return;
    const std::uint32_t slot = id & (kSlots - 1);
    const std::uint32_t gen = id >> kSlotBits;
    std::uint32_t expected = gen << 1 | 1;
    g_view.slots[slot].compare_exchange_strong(expected, gen << 1, std::memory_order_acq_rel);
    int holdFd = g_holdFd.load();
    if (holdFd >= 0) setSlotLock(holdFd, slot, F_UNLCK, false);
    id = 0;
}

}  // namespace

std::uint32_t etlGetCurrentTaskId() {
    if (t_task.id == 0) t_task.id = registerCurrentTask();
    return t_task.id;
}

int etlIsValidTaskID(std::uint32_t id) {
    const std::uint32_t gen = id >> kSlotBits;
    if (gen == 0 || !setUp()) return 0;
    const std::uint32_t slot = id & (kSlots - 1);
    const std::uint32_t word = gen << 1 | 1;
    if (g_view.slots[slot].load(std::memory_order_acquire) != word) return 0;
    if (!slotLockHeld(slot)) return 0;
    // The slot may have been freed and taken again while we asked.
    return g_view.slots[slot].load(std::memory_order_acquire) == word ? 1 : 0;
}
