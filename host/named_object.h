// Named shared objects: memory of a given name that every process of the same
// user reaches in the same runtime scope (host/runtime.h), and the mutex
// that orders their creation.
//
// Objects and the mutex are created accessible to their owner only; an
// object owned by another user, or an existing object of another size, is
// refused with one report (platform/report.h) and never used, truncated or overwritten. How
// long an object outlives the processes that use it is the OS layer's
// matter, as is its form (platform/<os>/named_object.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Orders get-or-create and initialisation of named objects within this
// process and across processes. A holder that dies releases it: no dead lock.
class chMutex_Local {
public:
    chMutex_Local();
    ~chMutex_Local();
    chMutex_Local(const chMutex_Local&) = delete;
    chMutex_Local& operator=(const chMutex_Local&) = delete;

    // timeoutMs < 0 waits for ever for the mutex within the process, but for
    // the lock across processes at most kCrossProcessPatienceMs: a holder that
    // was stopped (SIGSTOP, a debugger) must not stall every other process's
    // first query for good. Giving up is reported once per process; until the
    // lock is had again, later such calls try it once without waiting.
    // Returns 1 when held across processes.
    // Returns 0 when the lock across processes cannot be had (a timeout, an
    // unusable runtime directory or a refused lock file): this thread may then
    // still hold the mutex within the process, and while it does,
    // GetNamedObject opens only objects that exist already and creates none.
    // Unlock releases whatever Lock took; without a Lock it does nothing.
    int Lock(int timeoutMs);
    static constexpr int kCrossProcessPatienceMs = 2000;
    void Unlock();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend class chNamedObjectManager;
};

namespace platform {
// True for memory GetNamedObject handed out read-only: an object of another
// user's scope that this process may read (root's system instance) but never
// write. A store through it would fault.
bool isNamedObjectReadOnly(const void* memory);
}  // namespace platform

class chNamedObjectManager {
public:
    chNamedObjectManager();
    ~chNamedObjectManager();
    chNamedObjectManager(const chNamedObjectManager&) = delete;
    chNamedObjectManager& operator=(const chNamedObjectManager&) = delete;

    // Memory of that name and exactly that size, created zero-filled when
    // absent; *created (set to 0 by the caller) becomes non-zero exactly when
    // this call created it. Null on failure. The mapping stays for the life of
    // the process.
    //
    // An object created while the named-object mutex is held by this thread
    // becomes visible to other openers only when that mutex is unlocked, so
    // that nobody sees it before its creator has initialised it; a creator
    // that dies before unlocking leaves nothing behind that a later opener
    // would take for initialised. Without the mutex, a new object is visible
    // at once, zero-filled (fit only for objects whose zero state is valid).
    void* GetNamedObject(const std::string& name, int size, int* created);

    // Whether memory, as GetNamedObject returned it for name, is still the
    // object that name reaches. False once that object was removed or
    // replaced (its runtime directory deleted, say): new openers then get
    // another object and never see what is written here. True when it cannot
    // be told for certain, and for memory this manager did not hand out.
    bool IsStillNamed(const std::string& name, const void* memory);

    // Whether the object behind memory (as GetNamedObject returned it for
    // name and size) still has its full size. Its owner can cut the file
    // short under every process that maps it; then, when this process may
    // write it, the object gets its size back, zero-filled, and is mapped
    // again at the same address. Intact, Restored (its bytes are lost: the
    // caller initialises it again) or Short (cut short, and this process
    // cannot restore it). Intact for memory this manager did not hand out.
    enum class Extent { Intact, Restored, Short };
    Extent RestoreIfShrunk(const std::string& name, void* memory, int size);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend class chMutex_Local;
};

// The one writer of a named object. At most one claim on a name is held at
// a time, across processes and within one; it ends when released, when the
// claim object goes, or when its process ends, however it ends. A child that
// the holder forks does not inherit it.
class chNamedObjectWriter {
public:
    chNamedObjectWriter();
    ~chNamedObjectWriter();  // releases
    chNamedObjectWriter(const chNamedObjectWriter&) = delete;
    chNamedObjectWriter& operator=(const chNamedObjectWriter&) = delete;

    // Takes the claim on name, recording this process and taskId as its
    // writer. True when held (also when this object held it already). False
    // when another holds it, *why then naming that holder's process and task,
    // or when it cannot be taken, *why saying why.
    bool Claim(const std::string& name, std::uint32_t taskId, std::string* why);
    void Release();
    bool IsHeld() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Who holds the writer claim on name: held false when nobody does. The
// process and task are 0 while the holder has not recorded them yet.
struct NamedObjectWriterInfo {
    bool held = false;
    bool byThisProcess = false;  // held through a claim of the calling process
    std::uint64_t processId = 0;
    std::uint32_t taskId = 0;
    // Non-zero (an errno value) when the claim could not be looked at, so
    // that nothing is known: EMFILE when the process is out of descriptors.
    int error = 0;
};
NamedObjectWriterInfo GetNamedObjectWriter(const std::string& name);

class uCSystemNamedObjectHelper {
public:
    static uCSystemNamedObjectHelper& getInstance();
    chMutex_Local& getMutex() noexcept { return mutex_; }
    chNamedObjectManager& getNamedObjectManager() noexcept { return manager_; }

private:
    uCSystemNamedObjectHelper() = default;
    chMutex_Local mutex_;
    chNamedObjectManager manager_;
};
