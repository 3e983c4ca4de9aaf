// Named shared objects on Windows: pagefile-backed file mappings and a named
// mutex in the session namespace, created with owner-only security.
//
// Each mapping starts with a small header in front of the bytes handed out:
// the size the creator asked for and a publication mark. A mapping created
// while the mutex is held is marked published only when the mutex is
// unlocked, after its creator has initialised it. A creator that dies first
// leaves an unpublished mapping (or none: a pagefile-backed mapping ends with
// its last handle), and the dead creator's mutex comes to the next holder as
// WAIT_ABANDONED; that holder finds the mapping unpublished and creates it
// afresh (zero-filled, reported as created) instead of trusting it.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/common/named_object_core.h"
#include "host/named_object.h"
#include "host/runtime.h"
#include "host/win32/win32_objects.h"

namespace w = platform::win32;

namespace {

constexpr const char* kLockName = "namedObjects.lock";
constexpr std::uint32_t kPublished = 0x4C4D4F50;  // "PMOL"

struct Header {
    std::atomic<std::uint32_t> state;  // 0 until published, then kPublished
    std::uint32_t size;                // the size asked for at creation
    std::uint32_t reserved[2];
};
static_assert(sizeof(Header) == 16);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct PendingObject {
    std::string name;
    Header* header;
    void* memory;
};

bool isUsableName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('\\') == std::string::npos && name != kLockName;
}

void* payload(Header* h) { return reinterpret_cast<unsigned char*>(h) + sizeof(Header); }

}  // namespace

struct chMutex_Local::Impl {
    std::timed_mutex inProcess;
    // The rest belongs to the thread that holds inProcess.
    HANDLE mutex = nullptr;  // the named mutex, while held across processes
    std::vector<PendingObject> pending;
};

namespace {
// The named-object mutex this thread holds, if any.
thread_local chMutex_Local::Impl* t_held = nullptr;

HANDLE openLockObject() {
    const std::string name = w::objectName(kLockName);
    SECURITY_ATTRIBUTES* sa = w::ownerOnlyAttributes();
    if (sa == nullptr) {
        // Never fall back to the default descriptor, which may let others in.
        w::reportOnce(w::Refusal::LockObject, "cannot build an owner-only security descriptor for " + name);
        return nullptr;
    }
    HANDLE h = CreateMutexA(sa, FALSE, name.c_str());
    const DWORD err = GetLastError();
    if (h == nullptr) {
        w::reportOnce(w::Refusal::LockObject, "cannot create the mutex " + name + ": " + w::errorText(err));
        return nullptr;
    }
    if (err == ERROR_ALREADY_EXISTS) {
        std::string why;
        if (!w::ownedByCaller(h, name, &why)) {
            w::reportOnce(w::Refusal::ForeignOwner, why);
            CloseHandle(h);
            return nullptr;
        }
    }
    return h;
}
}  // namespace

chMutex_Local::chMutex_Local() : impl_(std::make_unique<Impl>()) {}
chMutex_Local::~chMutex_Local() = default;

int chMutex_Local::Lock(int timeoutMs) {
    Impl& m = *impl_;
    const auto start = std::chrono::steady_clock::now();
    if (timeoutMs < 0)
        m.inProcess.lock();
    else if (!m.inProcess.try_lock_for(std::chrono::milliseconds(timeoutMs)))
        return 0;
    t_held = &m;

    std::string why;
    if (!platform::ensureRuntimeDirectory(&why)) {
        w::reportOnce(w::Refusal::BadScope, why);
        return 0;
    }
    HANDLE h = openLockObject();
    if (h == nullptr) return 0;
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        wait = spent.count() >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - spent.count());
    }
    // WAIT_ABANDONED: the last holder died holding it. We hold it now; what
    // that holder was creating is still unpublished and is made afresh.
    const DWORD rc = WaitForSingleObject(h, wait);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
        m.mutex = h;
        return 1;
    }
    CloseHandle(h);
    return 0;
}

void chMutex_Local::Unlock() {
    Impl& m = *impl_;
    if (t_held != &m) return;  // not held by this thread
    for (const auto& p : m.pending) p.header->state.store(kPublished, std::memory_order_release);
    m.pending.clear();
    if (m.mutex != nullptr) {
        ReleaseMutex(m.mutex);
        CloseHandle(m.mutex);
        m.mutex = nullptr;
    }
    t_held = nullptr;
    m.inProcess.unlock();
}

void* chNamedObjectManager::GetNamedObject(const std::string& name, int size, int* created) {
    if (!isUsableName(name) || size <= 0) return nullptr;
    chMutex_Local::Impl* held = t_held != nullptr && t_held->mutex != nullptr ? t_held : nullptr;
    const bool mayCreate = platform::named_object_core::mayCreate(t_held != nullptr, held != nullptr);
    if (void* own = platform::named_object_core::pendingObject(held, name)) return own;

    std::string why;
    if (!platform::ensureRuntimeDirectory(&why)) {
        w::reportOnce(w::Refusal::BadScope, why);
        return nullptr;
    }

    const std::string fullName = w::objectName(name);
    const std::size_t bytes = sizeof(Header) + static_cast<std::size_t>(size);
    bool existed = false;
    w::Refusal cause{};
    HANDLE handle = nullptr;
    void* view = w::mapSharedObject(fullName, bytes, !mayCreate, &existed, &cause, &why, &handle);
    if (view == nullptr) {
        if (!why.empty()) w::reportOnce(cause, why);
        return nullptr;
    }
    auto* header = static_cast<Header*>(view);
    auto refuse = [&](w::Refusal c, const std::string& text) -> void* {
        if (!text.empty()) w::reportOnce(c, text);
        UnmapViewOfFile(view);
        CloseHandle(handle);
        return nullptr;
    };

    if (existed) {
        if (header->state.load(std::memory_order_acquire) == kPublished) {
            if (header->size != static_cast<std::uint32_t>(size))
                return refuse(w::Refusal::WrongSize, fullName + " has " + std::to_string(header->size) +
                                                         " bytes, not " + std::to_string(size) +
                                                         "; refusing it, leaving it as it is");
            return payload(header);
        }
        // Unpublished. Without the mutex its creator may still be at work:
        // not ours to read yet. With it, its creator died before unlocking.
        if (held == nullptr) return refuse(w::Refusal::ObjectIo, "");
        std::memset(payload(header), 0, static_cast<std::size_t>(size));
    }
    header->size = static_cast<std::uint32_t>(size);
    if (held != nullptr) {
        held->pending.push_back({name, header, payload(header)});
    } else {
        header->state.store(kPublished, std::memory_order_release);
    }
    if (created != nullptr) *created = 1;
    return payload(header);
}

namespace platform {
// Every object this layer maps is the caller's own and writable.
bool isNamedObjectReadOnly(const void*) { return false; }
}  // namespace platform
