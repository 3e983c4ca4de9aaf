// Task identifiers on Windows.
//
// A shared registry (the named mapping "tasks" of the runtime scope) holds one
// slot per registered thread: a word with a generation and an in-use bit, and
// the thread's id and creation time. A thread's identifier is
// (generation << 16) | slot. Windows reuses thread ids quickly, so the id
// alone proves nothing; the pair (thread id, creation time) names one thread
// for ever. An identifier is valid exactly while its slot carries its
// generation and the thread that the slot names still runs with that
// creation time. A slot whose thread has ended, however its process ended, is
// free for the next registration, which gives it a new generation.
//
// The registry is zero-filled when created (an empty registry) and needs no
// lock; it ends with the last process that has it open, when no task of it
// can be alive any more.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/base.h"
#include "host/common/task_ids.h"
#include "host/win32/win32_objects.h"

namespace w = platform::win32;

namespace {

constexpr const char* kRegistryName = "tasks";
using platform::task_ids::kClaimBit;
using platform::task_ids::kSlotBits;
using platform::task_ids::kSlots;
using platform::task_ids::nextGeneration;

struct Slot {
    std::atomic<std::uint32_t> word;  // claim bit | (generation << 1) | in use
    std::atomic<std::uint32_t> threadId;
    std::atomic<std::uint32_t> createdLow;  // creation time (FILETIME)
    std::atomic<std::uint32_t> createdHigh;
};
struct Registry {
    std::atomic<std::uint32_t> cursor;  // next slot to try, shared by every process
    std::uint32_t reserved[15];
    Slot slots[kSlots];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

std::mutex g_setupMutex;
std::atomic<Registry*> g_registry{nullptr};

Registry* registry() {
    if (Registry* r = g_registry.load(std::memory_order_acquire)) return r;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (Registry* r = g_registry.load(std::memory_order_relaxed)) return r;
    bool existed = false;
    w::Refusal cause{};
    std::string why;
    void* view = w::mapSharedObject(w::objectName(kRegistryName), sizeof(Registry), false, &existed, &cause, &why);
    if (view == nullptr) {
        w::reportOnce(cause, why.empty() ? "cannot open the task registry" : why);
        return nullptr;
    }
    auto* r = static_cast<Registry*>(view);
    g_registry.store(r, std::memory_order_release);
    return r;
}

std::uint64_t creationTime(HANDLE thread) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
    return static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

// The thread runs and was created at that time: it is the one registered.
bool threadAlive(std::uint32_t threadId, std::uint64_t created) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (h == nullptr) return false;
    DWORD code = 0;
    const bool running = GetExitCodeThread(h, &code) && code == STILL_ACTIVE;
    const bool same = creationTime(h) == created;
    CloseHandle(h);
    return running && same;
}

std::uint64_t slotCreated(const Slot& s) {
    return static_cast<std::uint64_t>(s.createdHigh.load(std::memory_order_relaxed)) << 32 |
           s.createdLow.load(std::memory_order_relaxed);
}

// The calling thread's identifier lives in a fiber-local slot whose callback
// frees the registry slot when the thread ends. Not a thread_local object
// with a destructor: with mingw's emulated TLS such a destructor can run
// after the thread's TLS block has been freed, and its writes then corrupt
// the heap (seen as a crash in free() when the service thread ended).
DWORD g_flsIndex = FLS_OUT_OF_INDEXES;
std::once_flag g_flsOnce;

void releaseTask(std::uint32_t id) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (id == 0 || r == nullptr) return;
    const std::uint32_t gen = id >> kSlotBits;
    std::uint32_t expected = gen << 1 | 1;
    r->slots[id & (kSlots - 1)].word.compare_exchange_strong(expected, gen << 1, std::memory_order_acq_rel);
}

void NTAPI onThreadEnd(void* value) {
    releaseTask(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value)));
}

DWORD flsIndex() {
    std::call_once(g_flsOnce, [] {
        g_flsIndex = FlsAlloc(&onThreadEnd);
        // The callback runs at every later thread end, so this code must stay
        // loaded for the life of the process, also if a host frees the DLL.
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(&onThreadEnd), &self);
    });
    return g_flsIndex;
}

std::uint32_t registerCurrentTask() {
    Registry* r = registry();
    if (r == nullptr) return 0;
    const std::uint64_t created = creationTime(GetCurrentThread());
    if (created == 0) return 0;
    const std::uint32_t start = r->cursor.fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t n = 0; n < kSlots; ++n) {
        const std::uint32_t index = (start + n) & (kSlots - 1);
        Slot& s = r->slots[index];
        std::uint32_t word = s.word.load(std::memory_order_acquire);
        if (word & kClaimBit) continue;  // another registration is at work here
        // A slot in use whose thread has ended belonged to a task that is gone.
        if ((word & 1) && threadAlive(s.threadId.load(std::memory_order_relaxed), slotCreated(s))) continue;
        if (!s.word.compare_exchange_strong(word, word | kClaimBit, std::memory_order_acq_rel)) continue;
        s.threadId.store(GetCurrentThreadId(), std::memory_order_relaxed);
        s.createdLow.store(static_cast<std::uint32_t>(created), std::memory_order_relaxed);
        s.createdHigh.store(static_cast<std::uint32_t>(created >> 32), std::memory_order_relaxed);
        const std::uint32_t gen = nextGeneration(word);
        s.word.store(gen << 1 | 1, std::memory_order_release);
        return platform::task_ids::makeId(gen, index);
    }
    return 0;
}

}  // namespace

std::uint32_t etlGetCurrentTaskId() {
    const DWORD index = flsIndex();
    if (index == FLS_OUT_OF_INDEXES) return 0;
    auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(FlsGetValue(index)));
    if (id == 0) {
        id = registerCurrentTask();
        if (id != 0 && !FlsSetValue(index, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)))) {
            releaseTask(id);
            id = 0;
        }
    }
    return id;
}

int etlIsValidTaskID(std::uint32_t id) {
    namespace ids = platform::task_ids;
    if (!ids::wellFormed(id)) return 0;
    Registry* r = registry();
    if (r == nullptr) return 0;
    const Slot& s = r->slots[ids::slotOf(id)];
    const std::uint32_t word = ids::inUseWord(ids::generationOf(id));
    if (s.word.load(std::memory_order_acquire) != word) return 0;
    const std::uint32_t threadId = s.threadId.load(std::memory_order_relaxed);
    const std::uint64_t created = slotCreated(s);
    // The slot may have been freed and taken again while we read it.
    if (s.word.load(std::memory_order_acquire) != word) return 0;
    return threadAlive(threadId, created) ? 1 : 0;
}
