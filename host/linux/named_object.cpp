// Named shared objects on Linux: files in the runtime directory, mapped
// shared; the mutex is an in-process mutex plus flock on a lock file there.
//
// Each object is a file of exactly the requested size, so that any tool can
// inspect it; it stays until someone removes it. Files of the runtime
// directory: one per object (its name), the mutex's lock file
// "namedObjects.lock", "<name>.writer" for a writer claim, the task registry
// "tasks" (platform/base.h), and, only while a creator is at work or after it
// died, "<name>.tmp-*". A temporary whose creator has died is removed by the
// next holder of the mutex.
//
// Publication: a file created while the mutex is held is built under a
// temporary name and gets its real name (by link, which never replaces) only
// when the mutex is unlocked, after its creator has initialised it. A creator
// that dies first leaves at most a temporary file, which the next holder
// removes; flock dies with its holder, so the lock is never left dead.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/common/refusals.h"
#include "host/linux/fs_checks.h"
#include "host/common/named_object_core.h"
#include "host/named_object.h"
#include "host/runtime.h"

using platform::linux_fs::Refusal;
namespace fs = platform::linux_fs;

namespace {
constexpr const char* kLockFileName = "namedObjects.lock";

struct PendingObject {
    std::string tempName;
    std::string name;
    void* memory;
};

constexpr const char* kWriterSuffix = ".writer";

bool isUsableName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name != kLockFileName &&
           name.find(".tmp-") == std::string::npos && !name.ends_with(kWriterSuffix);
}

// Which file each mapping came from, so that a holder can tell whether its
// name still reaches it. Never destroyed: mappings live as long as the process.
struct MappedIdentity {
    const void* memory;
    dev_t device;
    ino_t inode;
};
std::mutex& identitiesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<MappedIdentity>& identities() {
    static auto* v = new std::vector<MappedIdentity>;
    return *v;
}

void rememberIdentity(int fd, const void* memory) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    try {
        std::lock_guard<std::mutex> lock(identitiesMutex());
        identities().push_back({memory, st.st_dev, st.st_ino});
    } catch (...) {
        // Out of memory: this mapping will count as still named.
    }
}

void* mapFile(int fd, int size, bool readOnly = false) {
    void* p =
        mmap(nullptr, static_cast<std::size_t>(size), readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The mappings of root's objects in another user's process: a store through
// them faults, so the module must know not to try.
std::mutex g_readOnlyMutex;
std::vector<const void*>& readOnlyMappings() {  // guarded by g_readOnlyMutex
    static std::vector<const void*> mappings;
    return mappings;
}

// Removes the entries of dirFd whose names stale(name) picks, all listed
// before the first is removed.
template <typename Picks>
void removeEntries(int dirFd, const Picks& stale) {
    // A description of its own: the runtime directory's descriptors are
    // duplicates of one held handle and share its position.
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* opened = fdopendir(fd);
    if (!opened) {
        close(fd);
        return;
    }
    // Closed also when collecting the names throws (out of memory).
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, closedir);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir.get()))
        if (stale(e->d_name)) names.emplace_back(e->d_name);
    for (const auto& n : names) unlinkat(dirFd, n.c_str(), 0);
}

// Removes temporaries of name that a crashed creator left. Only called with
// the cross-process lock held, when no other creator can be at work.
void removeStaleTemporaries(int dirFd, const std::string& name) {
    removeEntries(dirFd, [&name](const char* entry) { return fs::isTemporaryNameOf(entry, name); });
}

// Removes the temporaries of every object whose creator has died. A creator
// killed between giving the object its name and dropping the temporary name
// leaves a second name of the live object, which nothing else would ever
// remove. Only called with the cross-process lock held; a creator that still
// lives (another process creating without the lock, say) keeps its file.
void removeTemporariesOfDeadCreators(int dirFd) {
    const long self = static_cast<long>(getpid());
    removeEntries(dirFd, [self](const char* entry) {
        const long creator = fs::temporaryNameCreator(entry);
        return creator != 0 && creator != self && kill(static_cast<pid_t>(creator), 0) != 0 && errno == ESRCH;
    });
}

// Opens and maps an existing object. Null with *absent when there is none;
// null after one report when it is refused.
void* openExisting(int dirFd, const std::string& name, int size, bool* absent) {
    Refusal cause{};
    std::string why;
    *absent = false;
    bool readOnly = false;
    int fd = fs::openCheckedFile(dirFd, name, size, &cause, &why, &readOnly);
    if (fd < 0) {
        if (why.empty() && errno == ENOENT)
            *absent = true;
        else
            fs::reportOnce(cause, why);
        return nullptr;
    }
    void* p = mapFile(fd, size, readOnly);
    if (p && readOnly) {
        try {
            std::lock_guard<std::mutex> lock(g_readOnlyMutex);
            readOnlyMappings().push_back(p);
        } catch (...) {
            // Unrecorded, the mapping could be taken for writable: give it up.
            munmap(p, static_cast<std::size_t>(size));
            p = nullptr;
            errno = ENOMEM;
        }
    }
    if (!p)
        fs::reportOnce(Refusal::ObjectIo,
                       "cannot map " + platform::runtimeDirectory() + "/" + name + ": " + std::strerror(errno));
    else
        rememberIdentity(fd, p);
    close(fd);
    return p;
}

}  // namespace

struct chMutex_Local::Impl {
    std::timed_mutex inProcess;
    // The rest belongs to the thread that holds inProcess.
    int dirFd = -1;
    int lockFd = -1;
    std::vector<PendingObject> pending;
};

namespace {
// The named-object mutex this thread holds, if any.
thread_local chMutex_Local::Impl* t_held = nullptr;

// Set when a patient Lock gave up, cleared when the lock is had again: while
// the holder is stuck, every query of ours would otherwise wait its full
// patience once more.
std::atomic<bool> g_holderStuck{false};

bool takeFileLock(int fd, int timeoutMs) {
    // Creation and initialisation take microseconds; a holder that keeps the
    // lock this long is stopped or stuck, not busy.
    if (timeoutMs < 0) timeoutMs = g_holderStuck.load() ? 0 : chMutex_Local::kCrossProcessPatienceMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int openLockFile(int dirFd) {
    int fd = openat(dirFd, kLockFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
        fs::reportOnce(Refusal::LockFile, "cannot create the lock file " + platform::runtimeDirectory() + "/" +
                                              kLockFileName + ": " + std::strerror(errno));
        return -1;
    }
    Refusal cause{};
    std::string why;
    fd = fs::openCheckedFile(dirFd, kLockFileName, -1, &cause, &why);
    if (fd < 0) fs::reportOnce(Refusal::LockFile, why.empty() ? "the lock file vanished" : why);
    return fd;
}
}  // namespace

chMutex_Local::chMutex_Local() : impl_(std::make_unique<Impl>()) {}
chMutex_Local::~chMutex_Local() = default;

int chMutex_Local::Lock(int timeoutMs) {
    Impl& m = *impl_;
    if (timeoutMs < 0)
        m.inProcess.lock();
    else if (!m.inProcess.try_lock_for(std::chrono::milliseconds(timeoutMs)))
        return 0;
    t_held = &m;

    Refusal cause{};
    std::string why;
    m.dirFd = fs::openRuntimeDirectory(&cause, &why);
    if (m.dirFd < 0) {
        fs::reportOnce(cause, why);
        return 0;
    }
    // In root's scope another user only opens what exists; taking root's
    // lock would let any user stall the system service.
    if (!fs::ownsDirectory(m.dirFd)) {
        close(m.dirFd);
        m.dirFd = -1;
        return 0;
    }
    m.lockFd = openLockFile(m.dirFd);
    const bool patient = timeoutMs < 0;
    if (m.lockFd >= 0 && takeFileLock(m.lockFd, timeoutMs)) {
        if (patient) g_holderStuck.store(false);
        try {
            removeTemporariesOfDeadCreators(m.dirFd);
        } catch (...) {
            // Out of memory: the sweep is only tidying; the next holder does it.
        }
        return 1;
    }
    if (m.lockFd >= 0 && patient) {
        g_holderStuck.store(true);
        fs::reportOnce(Refusal::LockTimeout,
                       "the lock " + platform::runtimeDirectory() + "/" + kLockFileName + " is held for more than " +
                           std::to_string(kCrossProcessPatienceMs) +
                           " ms by another process (stopped?); going on without it, creating nothing this time");
    }
    if (m.lockFd >= 0) close(m.lockFd);
    m.lockFd = -1;
    close(m.dirFd);
    m.dirFd = -1;
    return 0;
}

void chMutex_Local::Unlock() {
    Impl& m = *impl_;
    if (t_held != &m) return;  // not held by this thread
    for (const auto& p : m.pending) {
        int rc = fs::publishFile(m.dirFd, p.tempName, p.name);
        if (rc != 0)
            fs::reportOnce(Refusal::ObjectIo,
                           "cannot publish " + platform::runtimeDirectory() + "/" + p.name + ": " + std::strerror(rc));
    }
    m.pending.clear();
    if (m.lockFd >= 0) close(m.lockFd);  // releases the flock
    if (m.dirFd >= 0) close(m.dirFd);
    m.lockFd = m.dirFd = -1;
    t_held = nullptr;
    m.inProcess.unlock();
}

void* chNamedObjectManager::GetNamedObject(const std::string& name, int size, int* created) {
    if (!isUsableName(name) || size <= 0) return nullptr;
    chMutex_Local::Impl* held = t_held && t_held->lockFd >= 0 ? t_held : nullptr;
    const bool mayCreate = platform::named_object_core::mayCreate(t_held != nullptr, held != nullptr);
    if (void* own = platform::named_object_core::pendingObject(held, name)) return own;

    int ownDirFd = -1;
    int dirFd;
    if (held) {
        dirFd = held->dirFd;
    } else {
        Refusal cause{};
        std::string why;
        ownDirFd = dirFd = fs::openRuntimeDirectory(&cause, &why);
        if (dirFd < 0) {
            fs::reportOnce(cause, why);
            return nullptr;
        }
    }
    struct DirCloser {
        int fd;
        ~DirCloser() {
            if (fd >= 0) close(fd);
        }
    } closer{ownDirFd};

    // Without the cross-process lock two creators may race; the loser of the
    // link opens the winner's file instead.
    const bool ours = fs::ownsDirectory(dirFd);
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool absent = false;
        if (void* p = openExisting(dirFd, name, size, &absent)) return p;
        if (absent && !ours)
            platform::refusals::note(platform::runtimeDirectory() + "/" + name +
                                     " does not exist, and only root creates it in root's system instance "
                                     "(no service of root has run there yet)");
        if (!absent || !mayCreate || !ours) return nullptr;

        if (held) removeStaleTemporaries(dirFd, name);
        const std::string temp = fs::temporaryName(name);
        std::string why;
        Refusal cause = Refusal::ObjectIo;
        int fd = fs::createTemporaryFile(dirFd, temp, size, &why, &cause);
        if (fd < 0) {
            fs::reportOnce(cause, why);
            return nullptr;
        }
        void* p = mapFile(fd, size);
        int mapErr = errno;
        // The temporary file keeps its inode when it gets its name.
        if (p) rememberIdentity(fd, p);
        close(fd);
        if (!p) {
            unlinkat(dirFd, temp.c_str(), 0);
            fs::reportOnce(Refusal::ObjectIo,
                           "cannot map " + platform::runtimeDirectory() + "/" + temp + ": " + std::strerror(mapErr));
            return nullptr;
        }
        if (held) {
            held->pending.push_back({temp, name, p});
            if (created) *created = 1;
            return p;
        }
        int rc = fs::publishFile(dirFd, temp, name);
        if (rc == 0) {
            if (created) *created = 1;
            return p;
        }
        munmap(p, static_cast<std::size_t>(size));
        if (rc != EEXIST) {
            fs::reportOnce(Refusal::ObjectIo,
                           "cannot publish " + platform::runtimeDirectory() + "/" + name + ": " + std::strerror(rc));
            return nullptr;
        }
    }
    return nullptr;
}

namespace platform {
bool isNamedObjectReadOnly(const void* memory) {
    std::lock_guard<std::mutex> lock(g_readOnlyMutex);
    const std::vector<const void*>& m = readOnlyMappings();
    return std::find(m.begin(), m.end(), memory) != m.end();
}
}  // namespace platform

bool chNamedObjectManager::IsStillNamed(const std::string& name, const void* memory) {
    MappedIdentity mapped{};
    {
        std::lock_guard<std::mutex> lock(identitiesMutex());
        bool found = false;
        for (const auto& m : identities())
            if (m.memory == memory) {
                mapped = m;
                found = true;
            }
        if (!found) return true;
    }
    // The path as every new opener resolves it (not the directory this
    // process holds, which may have been taken from its name); nothing is
    // created here.
    struct stat st {};
    if (const int err = fs::statByName(name, &st); err != 0) return !(err == ENOENT || err == ENOTDIR);
    return st.st_dev == mapped.device && st.st_ino == mapped.inode;
}

chNamedObjectManager::Extent chNamedObjectManager::RestoreIfShrunk(const std::string& name, void* memory, int size) {
    MappedIdentity mapped{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(identitiesMutex());
        for (const auto& m : identities())
            if (m.memory == memory) {
                mapped = m;
                found = true;
            }
    }
    if (!found || size <= 0 || !isUsableName(name)) return Extent::Intact;
    Refusal cause{};
    std::string why;
    const int dirFd = fs::openExistingRuntimeDirectory(&cause, &why);
    if (dirFd < 0) return Extent::Intact;  // IsStillNamed tells this one
    const bool ours = fs::ownsDirectory(dirFd);
    const int fd = openat(dirFd, name.c_str(), (ours ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dirFd);
    if (fd < 0) return Extent::Intact;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    // Another file under the name is IsStillNamed's matter.
    if (fstat(fd, &st) != 0 || st.st_dev != mapped.device || st.st_ino != mapped.inode) return Extent::Intact;
    if (st.st_size >= size) return Extent::Intact;
    if (!ours || st.st_uid != geteuid() || platform::isNamedObjectReadOnly(memory)) return Extent::Short;
    // The same inode grown back: every process's mapping of it works again;
    // ours is mapped afresh over any zero page a fault guard put there.
    if (ftruncate(fd, size) != 0 || posix_fallocate(fd, 0, size) != 0) return Extent::Short;
    if (mmap(memory, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
        MAP_FAILED)
        return Extent::Short;
    return Extent::Restored;
}

// --- Writer claims ----------------------------------------------------------
// An open-file-description lock on the first byte of "<name>.writer", whose
// content names the holder ("<pid> <task>\n"). The kernel drops the lock when
// the last descriptor of its description closes, so with the holder's death.
namespace {

constexpr int kClaimSlots = 8;
// "<pid> <task>", padded with blanks; all blanks while nobody holds it.
constexpr int kClaimBytes = 64;
// The descriptors of this process's claims. A forked child closes its copies
// (the parent's description, and so its lock, stays with the parent).
std::atomic<int> g_claimFds[kClaimSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

void dropClaimsInChild() {
    for (auto& fd : g_claimFds) {
        const int old = fd.exchange(-1);
        if (old >= 0) close(old);
    }
}

struct flock firstByte(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

NamedObjectWriterInfo holderOf(int fd) {
    NamedObjectWriterInfo info;
    struct flock fl = firstByte(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return info;
    info.held = true;
    char text[kClaimBytes + 1] = {};
    const ssize_t n = pread(fd, text, kClaimBytes, 0);
    unsigned long long pid = 0;
    unsigned task = 0;
    if (n > 0 && std::sscanf(text, "%llu %u", &pid, &task) == 2) {
        info.processId = pid;
        info.taskId = task;
        info.byThisProcess = pid == static_cast<unsigned long long>(getpid());
    }
    return info;
}

std::string describe(const NamedObjectWriterInfo& who) {
    if (who.processId == 0) return "another process (which has not said which yet)";
    char text[80];
    std::snprintf(text, sizeof text, "process %llu (task 0x%08x)", static_cast<unsigned long long>(who.processId),
                  who.taskId);
    return text;
}

// Opens "<name>.writer", creating it when absent; -1 with why when refused.
int openClaimFile(int dirFd, const std::string& fileName, bool create, std::string* why) {
    if (create) {
        const int fd = openat(dirFd, fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);  // past the umask
            // The holder's record is rewritten in place, never grown, so
            // that it can be written on a full filesystem too.
            if (const int err = posix_fallocate(fd, 0, kClaimBytes); err != 0) {
                *why = "cannot create " + platform::runtimeDirectory() + "/" + fileName + ": " + std::strerror(err);
                close(fd);
                unlinkat(dirFd, fileName.c_str(), 0);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) {
            *why = "cannot create " + platform::runtimeDirectory() + "/" + fileName + ": " + std::strerror(errno);
            return -1;
        }
    }
    Refusal cause{};
    const int fd = fs::openCheckedFile(dirFd, fileName, -1, &cause, why);
    if (fd < 0 && why->empty()) *why = platform::runtimeDirectory() + "/" + fileName + " vanished";
    return fd;
}

}  // namespace

struct chNamedObjectWriter::Impl {
    int slot = -1;  // in g_claimFds while held
};

chNamedObjectWriter::chNamedObjectWriter() : impl_(std::make_unique<Impl>()) {
    static std::once_flag atforkOnce;
    std::call_once(atforkOnce, [] { pthread_atfork(nullptr, nullptr, dropClaimsInChild); });
}

chNamedObjectWriter::~chNamedObjectWriter() { Release(); }

bool chNamedObjectWriter::IsHeld() const { return impl_->slot >= 0 && g_claimFds[impl_->slot].load() >= 0; }

bool chNamedObjectWriter::Claim(const std::string& name, std::uint32_t taskId, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    why->clear();
    if (IsHeld()) return true;
    Release();  // a slot emptied by a fork
    if (!isUsableName(name)) {
        *why = "\"" + name + "\" is no name of a named object";
        return false;
    }
    Refusal cause{};
    const int dirFd = fs::openRuntimeDirectory(&cause, why);
    if (dirFd < 0) return false;
    const std::string fileName = name + kWriterSuffix;
    const int fd = openClaimFile(dirFd, fileName, true, why);
    close(dirFd);
    if (fd < 0) return false;
    struct flock fl = firstByte(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        const int err = errno;
        if (err == EAGAIN || err == EACCES) {
            *why = platform::runtimeDirectory() + "/" + name + " is written already by " + describe(holderOf(fd));
        } else {
            *why = "cannot lock " + platform::runtimeDirectory() + "/" + fileName + ": " + std::strerror(err);
        }
        close(fd);
        return false;
    }
    int slot = -1;
    for (int i = 0; i < kClaimSlots && slot < 0; ++i) {
        int expected = -1;
        if (g_claimFds[i].compare_exchange_strong(expected, fd)) slot = i;
    }
    if (slot < 0) {
        *why = "too many writer claims in this process";
        close(fd);  // drops the lock with the description
        return false;
    }
    impl_->slot = slot;
    char text[kClaimBytes + 1];
    std::memset(text, ' ', kClaimBytes);
    const int n = std::snprintf(text, sizeof text, "%llu %u", static_cast<unsigned long long>(getpid()), taskId);
    if (n > 0 && n < kClaimBytes) text[n] = ' ';
    text[kClaimBytes - 1] = '\n';
    // The lock is the claim; the record names the holder, to others and to
    // GetNamedObjectWriter's byThisProcess. Its blocks were reserved when the
    // file was made, so this write needs no space.
    (void)!pwrite(fd, text, kClaimBytes, 0);
    return true;
}

void chNamedObjectWriter::Release() {
    if (impl_->slot < 0) return;
    const int fd = g_claimFds[impl_->slot].exchange(-1);
    impl_->slot = -1;
    if (fd < 0) return;
    // Blanked first, so that nobody reads our process as the writer between
    // the unlock and a new holder's record.
    char blank[kClaimBytes];
    std::memset(blank, ' ', kClaimBytes);
    blank[kClaimBytes - 1] = '\n';
    (void)!pwrite(fd, blank, kClaimBytes, 0);
    close(fd);
}

NamedObjectWriterInfo GetNamedObjectWriter(const std::string& name) {
    if (!isUsableName(name)) return {};
    // Looking creates nothing: not the runtime directory, not the claim file.
    // Out of descriptors (or memory) nothing can be told; the caller must
    // not take that for an absent claim.
    const auto unknown = [](int err) {
        NamedObjectWriterInfo info;
        if (err == EMFILE || err == ENFILE || err == ENOMEM) info.error = err;
        return info;
    };
    Refusal cause{};
    std::string why;
    const int dirFd = fs::openExistingRuntimeDirectory(&cause, &why);
    if (dirFd < 0) return unknown(errno);
    const int fd = openClaimFile(dirFd, name + kWriterSuffix, false, &why);
    const int err = errno;
    close(dirFd);
    if (fd < 0) return unknown(err);
    const NamedObjectWriterInfo info = holderOf(fd);
    close(fd);
    return info;
}
