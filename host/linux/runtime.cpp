// The runtime and configuration directories, and the checks every file in the
// runtime directory goes through.
//
// The runtime scope is a directory: LINKMOND_RUNTIME_DIR when set; else
// /run/linkmond for root and $XDG_RUNTIME_DIR/linkmond for other users
// (/tmp/linkmond-<uid> when XDG_RUNTIME_DIR is unset). ensureRuntimeDirectory
// creates it (mode 0700) when absent (its parent must exist) and checks that
// it is a real directory, not a symlink, owned by the calling user with no
// access for group or others. The configuration directory defaults to
// /etc/linkmond.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/common/refusals.h"
#include "host/linux/fs_checks.h"
#include "host/runtime.h"

namespace platform {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}
}  // namespace

std::string runtimeDirectory() {
    if (const char* v = std::getenv("LINKMOND_RUNTIME_DIR"); v && *v) return v;
    if (geteuid() == 0) return "/run/linkmond";
    // The system instance, when one has run: every user reads its record.
    if (struct stat st {}; lstat("/run/linkmond", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)
        return "/run/linkmond";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/linkmond";
    return "/tmp/linkmond-" + std::to_string(geteuid());
}

std::string runtimeObjectName(const std::string& name) { return runtimeDirectory() + "/" + name; }

std::string configDirectory() { return envOr("LINKMOND_CONFIG_DIR", "/etc/linkmond"); }

bool checkRuntimeDirectory(std::string* errorText) {
    const std::string path = runtimeDirectory();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (errorText)
            *errorText = "the runtime directory " + path + " does not exist (no service or tool has used it yet)";
        return false;
    }
    // It exists: the checks below create nothing.
    return ensureRuntimeDirectory(errorText);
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

namespace linux_fs {

void reportOnce(Refusal cause, const std::string& text) { refusals::reportOnce(cause, text); }

int openRuntimeDirectory(Refusal* cause, std::string* why) {
    const std::string path = runtimeDirectory();
    // Only the last component is created: a missing parent is a mistake in
    // LINKMOND_RUNTIME_DIR that we would rather report than paper over.
    // Root's scope is the system instance, which every local user may read;
    // anyone else's stays private.
    if (mkdir(path.c_str(), geteuid() == 0 ? 0755 : 0700) != 0 && errno != EEXIST) {
        *cause = Refusal::DirCannotCreate;
        *why = "cannot create the runtime directory " + path + ": " + std::strerror(errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        *cause = Refusal::DirNotDirectory;
        *why = "the runtime directory " + path +
               (err == ENOTDIR || err == ELOOP ? std::string(" is not a directory (or is a symlink); refusing it")
                                               : std::string(" cannot be opened: ") + std::strerror(err));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *cause = Refusal::DirNotDirectory;
        *why = "cannot examine the runtime directory " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // Ours, or root's (the system instance, read-only to us); never another
    // user's, who could have put anything there.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        *cause = Refusal::DirForeignOwner;
        *why = "the runtime directory " + path + " is owned by uid " + std::to_string(st.st_uid) +
               ", neither by root nor by uid " + std::to_string(geteuid()) + "; refusing it";
        close(fd);
        return -1;
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *cause = Refusal::DirOpenAccess;
        *why = "the runtime directory " + path + " has mode " + mode +
               ", writable by group or others; refusing it (it must be 0700, or 0755 for root's)";
        close(fd);
        return -1;
    }
    return fd;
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
