// The runtime directory, and the checks every file in it goes through.
//
// The runtime scope is a directory: the scope's variable when set; else the
// system directory for root, and for other users the system directory when
// root's system instance has made it, else the user directory under
// $XDG_RUNTIME_DIR (the fallback prefix and the uid when XDG_RUNTIME_DIR is
// unset); the program supplies those names (host/settings.h). The choice is
// made once, at the first use in the process, and the directory is held open
// from the first time it exists: every object is then opened relative to that
// handle, so a directory that appears later (root's system directory under a
// user's running service), or a path swapped on the way, changes nothing for
// the process. Its path is walked one component at a time and no symlink on
// the way is followed. ensureRuntimeDirectory creates the last component
// (mode 0700; 0755 for root's) when absent and checks that it is a real
// directory, owned by the caller or root, writable by no one else.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/common/refusals.h"
#include "host/linux/fs_checks.h"
#include "host/runtime.h"
#include "host/settings.h"

namespace platform {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string defaultRuntimeDirectory() {
    const RuntimeSettings& settings = runtimeSettings();
    if (geteuid() == 0) return settings.systemDirectory;
    // The system instance, when one has run: every user reads its record.
    if (struct stat st{}; lstat(settings.systemDirectory, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)
        return settings.systemDirectory;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/" + settings.userDirectory;
    return settings.fallbackPrefix + std::to_string(geteuid());
}

// Text kept without the heap: the binding lives as long as the process,
// also in a library unloaded with dlclose, and must leave nothing allocated
// behind it.
struct FixedText {
    char bytes[PATH_MAX] = {};
    std::size_t size = 0;
    bool overlong = false;  // the text did not fit; what is kept is its start
    void set(const std::string& text) {
        overlong = text.size() >= sizeof bytes;
        size = overlong ? sizeof bytes - 1 : text.size();
        std::memcpy(bytes, text.data(), size);
        bytes[size] = '\0';
    }
    bool holds(const std::string& text) const { return !overlong && text.size() == size && text == bytes; }
    std::string str() const { return std::string(bytes, size); }
};

// The process's runtime directory. Bound at the first use and kept, the
// default's choice included, for as long as the scope's variable keeps the
// value it had then; a process that sets the variable to another value
// itself (a test giving each case a scope of its own) binds anew at its next
// use. The descriptor of an earlier binding stays open: a path built on it
// (runtimeAnchor) may still be in use on another thread.
struct Binding {
    std::mutex mu;
    bool bound = false;  // guarded by mu
    FixedText setting;   // guarded by mu; the scope's variable when bound
    FixedText path;      // guarded by mu
    int fd = -1;         // guarded by mu; the directory, once it existed
};
Binding& binding() {
    // Never destroyed: any thread may ask while the process exits.
    alignas(Binding) static unsigned char storage[sizeof(Binding)];
    static Binding* b = new (storage) Binding;
    return *b;
}

// Binds when not bound, or anew when the setting changed. Caller holds mu.
void bindLocked(Binding& b) {
    const std::string setting = envOr(runtimeSettings().scopeVariable, "");
    if (b.bound && b.setting.holds(setting)) return;
    b.fd = -1;
    b.setting.set(setting);
    b.path.set(setting.empty() ? defaultRuntimeDirectory() : setting);
    b.bound = true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Opens the directory that holds path's last component, walking from / (or
// the working directory) one component at a time without following any
// symlink. Returns an O_PATH descriptor and sets *last; -1 with *err (errno)
// and *where (the prefix that failed), *isLink set when that was a symlink.
int openParentNoFollow(const std::string& path, std::string* last, int* err, std::string* where, bool* isLink) {
    *isLink = false;
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t j = path.find('/', i);
        const std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    const bool absolute = !path.empty() && path[0] == '/';
    if (parts.empty() || parts.back() == "..") {
        *err = EINVAL;
        *where = path;
        return -1;
    }
    Fd cur{open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    std::string walked = absolute ? "" : ".";
    if (cur.fd < 0) {
        *err = errno;
        *where = absolute ? "/" : ".";
        return -1;
    }
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        walked += "/" + parts[k];
        // O_PATH with O_NOFOLLOW opens a symlink itself, which O_DIRECTORY
        // then refuses.
        Fd next{openat(cur.fd, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0) {
            *err = errno;
            struct stat st {};
            *isLink = fstatat(cur.fd, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            *where = walked;
            return -1;
        }
        std::swap(cur.fd, next.fd);
    }
    *last = parts.back();
    return cur.release();
}

// Why the walk to path failed, in words.
std::string walkProblem(const std::string& path, int err, const std::string& where, bool isLink) {
    if (isLink)
        return "the runtime directory " + path + " is refused: " + where +
               " on its way is a symlink, and no link in its path is followed";
    if (err == EINVAL) return "\"" + path + "\" names no runtime directory";
    return "cannot create the runtime directory " + path + ": " + where + ": " + std::strerror(err);
}

// Opens the bound directory, creating its last component when create is set
// and it is absent. Caller holds mu. -1 with cause and why; with create
// unset, an absent directory gives -1, errno ENOENT and why empty.
int openBoundLocked(Binding& b, bool create, linux_fs::Refusal* cause, std::string* why) {
    std::string last;
    std::string where;
    int err = 0;
    bool isLink = false;
    const std::string path = b.path.str();
    if (b.path.overlong) {
        *cause = linux_fs::Refusal::DirCannotCreate;
        *why = "the runtime directory " + path + "... is longer than " + std::to_string(PATH_MAX - 1) + " bytes";
        return -1;
    }
    Fd parent{openParentNoFollow(path, &last, &err, &where, &isLink)};
    if (parent.fd < 0) {
        if (!create && !isLink && (err == ENOENT || err == ENOTDIR)) {
            why->clear();
            errno = ENOENT;
            return -1;
        }
        *cause = linux_fs::Refusal::DirCannotCreate;
        *why = walkProblem(path, err, where, isLink);
        errno = err;
        return -1;
    }
    // Only the last component is created: a missing parent is a mistake in
    // the scope's variable that we would rather report than paper over.
    // Root's scope is the system instance, which every local user may read;
    // anyone else's stays private.
    if (create && mkdirat(parent.fd, last.c_str(), geteuid() == 0 ? 0755 : 0700) != 0 && errno != EEXIST) {
        *cause = linux_fs::Refusal::DirCannotCreate;
        *why = "cannot create the runtime directory " + path + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = openat(parent.fd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (!create && e == ENOENT) {
            why->clear();
            errno = ENOENT;
            return -1;
        }
        *cause = linux_fs::Refusal::DirNotDirectory;
        *why = "the runtime directory " + path +
               (e == ENOTDIR || e == ELOOP ? std::string(" is not a directory (or is a symlink); refusing it")
                                           : std::string(" cannot be opened: ") + std::strerror(e));
        errno = e;
        return -1;
    }
    return fd;
}

// Checks the held directory and hands out a descriptor of its own to it.
int checkedDuplicate(int held, const std::string& path, linux_fs::Refusal* cause, std::string* why) {
    struct stat st {};
    if (fstat(held, &st) != 0) {
        *cause = linux_fs::Refusal::DirNotDirectory;
        *why = "cannot examine the runtime directory " + path + ": " + std::strerror(errno);
        return -1;
    }
    // Ours, or root's (the system instance, read-only to us); never another
    // user's, who could have put anything there.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        *cause = linux_fs::Refusal::DirForeignOwner;
        *why = "the runtime directory " + path + " is owned by uid " + std::to_string(st.st_uid) +
               ", neither by root nor by uid " + std::to_string(geteuid()) + "; refusing it";
        return -1;
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *cause = linux_fs::Refusal::DirOpenAccess;
        *why = "the runtime directory " + path + " has mode " + mode +
               ", writable by group or others; refusing it (it must be 0700, or 0755 for root's)";
        return -1;
    }
    const int fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        *cause = linux_fs::Refusal::DirNotDirectory;
        *why = "cannot use the runtime directory " + path + ": " + std::strerror(err);
        errno = err;  // out of descriptors is not a refusal: callers tell them apart
    }
    return fd;
}

int openRuntime(bool create, linux_fs::Refusal* cause, std::string* why) {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mu);
    bindLocked(b);
    if (b.fd < 0) {
        const int fd = openBoundLocked(b, create, cause, why);
        if (fd < 0) return -1;
        b.fd = fd;
    }
    return checkedDuplicate(b.fd, b.path.str(), cause, why);
}
}  // namespace

std::string runtimeDirectory() {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mu);
    bindLocked(b);
    return b.path.str();
}

std::string runtimeObjectName(const std::string& name) { return runtimeDirectory() + "/" + name; }

bool runsAsAdministrator() { return geteuid() == 0; }

bool systemGroupId(const char* name, unsigned* gid) {
    char buffer[4096];
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    *gid = static_cast<unsigned>(found->gr_gid);
    return true;
}

bool checkRuntimeDirectory(std::string* errorText) {
    linux_fs::Refusal cause{};
    std::string why;
    const int fd = openRuntime(false, &cause, &why);
    if (fd < 0) {
        if (errorText)
            *errorText = why.empty() ? "the runtime directory " + runtimeDirectory() +
                                           " does not exist (no service or tool has used it yet)"
                                     : why;
        return false;
    }
    close(fd);
    return true;
}

bool ensureRuntimeDirectory(std::string* errorText) {
    linux_fs::Refusal cause{};
    std::string why;
    int fd = linux_fs::openRuntimeDirectory(&cause, &why);
    if (fd < 0) {
        if (errorText) *errorText = why;
        return false;
    }
    close(fd);
    return true;
}

bool ownsRuntimeDirectory() {
    linux_fs::Refusal cause{};
    std::string why;
    const int fd = openRuntime(false, &cause, &why);
    if (fd < 0) return false;
    const bool own = linux_fs::ownsDirectory(fd);
    close(fd);
    return own;
}

namespace linux_fs {

void reportOnce(Refusal cause, const std::string& text) { refusals::reportOnce(cause, text); }

int openRuntimeDirectory(Refusal* cause, std::string* why) { return openRuntime(true, cause, why); }

int openExistingRuntimeDirectory(Refusal* cause, std::string* why) { return openRuntime(false, cause, why); }

std::string runtimeAnchor() {
    Binding& b = binding();
    std::lock_guard<std::mutex> lock(b.mu);
    bindLocked(b);
    return b.fd < 0 ? b.path.str() : "/proc/self/fd/" + std::to_string(b.fd);
}

int statByName(const std::string& name, struct stat* st) {
    std::string path;
    {
        Binding& b = binding();
        std::lock_guard<std::mutex> lock(b.mu);
        bindLocked(b);
        path = b.path.str();
    }
    std::string last;
    std::string where;
    int err = 0;
    bool isLink = false;
    Fd parent{openParentNoFollow(path + "/" + name, &last, &err, &where, &isLink)};
    if (parent.fd < 0) return isLink ? ELOOP : err;
    return fstatat(parent.fd, last.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool ownsDirectory(int dirFd) {
    struct stat st {};
    return fstat(dirFd, &st) == 0 && st.st_uid == geteuid();
}

int openCheckedFile(int dirFd, const std::string& name, long expectedSize, Refusal* cause, std::string* why,
                    bool* readOnly) {
    if (readOnly) *readOnly = false;
    int fd = openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == EACCES && readOnly) {
        fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) *readOnly = true;
    }
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return -1;
        *cause = err == ELOOP || err == EISDIR ? Refusal::ObjectNotRegular : Refusal::ObjectIo;
        *why = runtimeDirectory() + "/" + name +
               (err == ELOOP    ? std::string(" is a symlink; refusing it")
                : err == EISDIR ? std::string(" is not a regular file; refusing it")
                                : " cannot be opened: " + std::string(std::strerror(err)));
        errno = err == ENOENT ? EIO : err;
        return -1;
    }
    struct stat st {};
    std::string problem;
    if (fstat(fd, &st) != 0) {
        *cause = Refusal::ObjectIo;
        problem = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *cause = Refusal::ObjectNotRegular;
        problem = "is not a regular file; refusing it";
    } else if (st.st_uid != geteuid() && !(st.st_uid == 0 && readOnly)) {
        *cause = Refusal::ObjectForeignOwner;
        problem = "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid()) +
                  (readOnly ? " or root" : "") + "; refusing it";
    } else if (st.st_uid != geteuid() && (st.st_mode & 022) != 0) {
        *cause = Refusal::ObjectForeignOwner;
        problem = "belongs to root but is writable by others; refusing it";
    } else if (expectedSize >= 0 && st.st_size != expectedSize) {
        *cause = Refusal::ObjectWrongSize;
        problem = "has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(expectedSize) +
                  "; refusing it, leaving it as it is";
    }
    if (!problem.empty()) {
        *why = runtimeDirectory() + "/" + name + " " + problem;
        close(fd);
        errno = EPERM;
        return -1;
    }
    // Root's object is only ever read by anyone else, whatever its mode lets
    // the open do: root itself never takes another's file, and a non-root
    // caller that opened it for writing (it cannot, at 0644) gets a
    // read-only descriptor instead.
    if (readOnly && !*readOnly && st.st_uid != geteuid()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reopened = open(self.c_str(), O_RDONLY | O_CLOEXEC);
        close(fd);
        if (reopened < 0) {
            *cause = Refusal::ObjectIo;
            *why = runtimeDirectory() + "/" + name + " cannot be reopened read-only: " + std::strerror(errno);
            return -1;
        }
        fd = reopened;
        *readOnly = true;
    }
    // O_NONBLOCK only kept a FIFO from blocking the open.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {
mode_t sharedFileMode() { return geteuid() == 0 ? 0644 : 0600; }
}  // namespace

unsigned sharedFileModeBits() { return static_cast<unsigned>(sharedFileMode()); }

std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    return name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool isTemporaryNameOf(const std::string& candidate, const std::string& name) {
    const std::string prefix = name + ".tmp-";
    return candidate.size() > prefix.size() && candidate.compare(0, prefix.size(), prefix) == 0;
}

long temporaryNameCreator(const std::string& candidate) {
    // <name>.tmp-<pid>-<counter>, as temporaryName makes them.
    const auto mark = candidate.rfind(".tmp-");
    if (mark == std::string::npos || mark == 0) return 0;
    const char* digits = candidate.c_str() + mark + 5;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (errno != 0 || end == digits || pid <= 0 || *end != '-') return 0;
    const char* counter = end + 1;
    if (*counter == '\0') return 0;
    for (const char* c = counter; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    return pid;
}

int createTemporaryFile(int dirFd, const std::string& tempName, long size, std::string* why, Refusal* cause) {
    unlinkat(dirFd, tempName.c_str(), 0);
    const mode_t mode = sharedFileMode();
    int fd = openat(dirFd, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (cause) *cause = errno == ENOSPC || errno == EDQUOT ? Refusal::NoSpace : Refusal::ObjectIo;
        *why = "cannot create " + runtimeDirectory() + "/" + tempName + ": " + std::strerror(errno);
        return -1;
    }
    // The mode given to openat passed through the umask; make it exact.
    int err = fchmod(fd, mode) != 0 || ftruncate(fd, size) != 0 ? errno : 0;
    // ftruncate reserves nothing: on a full filesystem (tmpfs above all) the
    // first store into the mapping would then kill the process with SIGBUS.
    // Reserving every block now turns that into an error here.
    if (err == 0) err = posix_fallocate(fd, 0, size);
    if (err != 0) {
        *why = err == ENOSPC || err == EDQUOT
                   ? "no space left in the runtime directory " + runtimeDirectory() + " for " +
                         tempName.substr(0, tempName.rfind(".tmp-")) + " (" + std::to_string(size) +
                         " bytes): " + std::strerror(err)
                   : "cannot size " + runtimeDirectory() + "/" + tempName + ": " + std::strerror(err);
        if (cause) *cause = err == ENOSPC || err == EDQUOT ? Refusal::NoSpace : Refusal::ObjectIo;
        close(fd);
        unlinkat(dirFd, tempName.c_str(), 0);
        return -1;
    }
    return fd;
}

int publishFile(int dirFd, const std::string& tempName, const std::string& name) {
    int rc = linkat(dirFd, tempName.c_str(), dirFd, name.c_str(), 0) == 0 ? 0 : errno;
    unlinkat(dirFd, tempName.c_str(), 0);
    return rc;
}

}  // namespace linux_fs

}  // namespace platform
