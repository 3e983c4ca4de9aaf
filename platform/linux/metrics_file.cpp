// The runtime directory's "metrics" file: replaced whole by the service's
// process (written under a temporary name, then renamed over the old one, so
// a reader sees one complete version), read by anyone it trusts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/linux/fs_checks.h"
#include "platform/metrics.h"
#include "host/runtime.h"

namespace platform {

namespace {

// Publishes the current metrics through a file and reads them back. Both directions first get a
// descriptor of the runtime directory and then work relative to it, so each call creates, opens,
// renames and unlinks within that one directory. The writer formats a snapshot and moves it into
// place only once it is whole; the reader examines the opened file's type, owner, mode and size
// before the parser sees a byte. Failures come back as false with a sentence in why.
constexpr const char* kFileName = "metrics";
// Far more than the counts and kMaxAnnouncedKinds entries take.
constexpr std::size_t kMaxFileBytes = 8192;

// write may take only part of the text, so the loop goes on from done: if 100 of 300 bytes were
// taken, the next call offers the last 200. An interrupted call is repeated; an empty text
// succeeds without a call.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// why may be null here; the reason is gathered locally and copied out only on failure.
bool writeMetricsFile(std::string* why) {
    std::string reason;
    linux_fs::Refusal cause{};
    const int dirFd = linux_fs::openRuntimeDirectory(&cause, &reason);
    if (dirFd < 0) {
        if (why) *why = reason;
        return false;
    }
    const std::string temp = linux_fs::temporaryName(kFileName);
    bool ok = false;
    // Needed because O_EXCL below refuses a name that exists.
    unlinkat(dirFd, temp.c_str(), 0);  // left by a crash of an earlier process with our pid
    const int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(linux_fs::sharedFileModeBits()));
    if (fd < 0) {
        reason = "cannot create " + runtimeDirectory() + "/" + temp + ": " + std::strerror(errno);
    } else {
        // The mode given to openat passed through the umask; make it exact.
        fchmod(fd, linux_fs::sharedFileModeBits());
        ok = writeAll(fd, formatMetrics(currentMetrics()));
        if (!ok) reason = "cannot write " + runtimeDirectory() + "/" + temp + ": " + std::strerror(errno);
        close(fd);
        // Runs only after a full write, so a failed one leaves the old file in place.
        if (ok && renameat(dirFd, temp.c_str(), dirFd, kFileName) != 0) {
            reason = "cannot replace " + runtimeDirectory() + "/" + kFileName + ": " + std::strerror(errno);
            ok = false;
        }
        if (!ok) unlinkat(dirFd, temp.c_str(), 0);
    }
    close(dirFd);
    if (!ok && why) *why = reason;
    return ok;
}

// Unlike in writeMetricsFile, why must not be null: the failure paths write through it unchecked.
bool readMetricsFile(ServiceMetrics* out, std::string* why) {
    linux_fs::Refusal cause{};
    const int dirFd = linux_fs::openRuntimeDirectory(&cause, why);
    if (dirFd < 0) return false;
    const std::string path = runtimeDirectory() + "/" + kFileName;
    // O_NONBLOCK keeps a FIFO of this name from stalling the open until a writer comes; O_NOFOLLOW
    // makes a symbolic link fail.
    const int fd = openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved first, since close may change errno.
    const int openError = errno;
    close(dirFd);
    if (fd < 0) {
        *why = openError == ENOENT ? path + " does not exist: no service has run in " + runtimeDirectory()
                                   : path + " cannot be opened: " + std::strerror(openError);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = false;
    // Examines the open descriptor, not the name, so a rename meanwhile cannot swap the file
    // between check and read.
    if (fstat(fd, &st) != 0) {
        *why = path + " cannot be examined: " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = path + " is not a regular file; refusing it";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", neither by root nor by uid " +
               std::to_string(geteuid()) + "; refusing it";
    } else if (st.st_uid != geteuid() && (st.st_mode & 022) != 0) {
        *why = path + " belongs to root but is writable by others; refusing it";
    } else {
        // The extra byte reveals an oversized file: 8192 bytes pass, while a longer file fills all
        // 8193 and is refused without reading the rest.
        char buffer[kMaxFileBytes + 1];
        std::size_t total = 0;
        while (total < sizeof buffer) {
            const ssize_t n = read(fd, buffer + total, sizeof buffer - total);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (total > kMaxFileBytes) {
            *why = path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes; refusing it";
        } else if (!parseMetrics(std::string_view(buffer, total), out)) {
            *why = path + " is not a metrics file; refusing it";
        } else {
            ok = true;
        }
    }
    close(fd);
    return ok;
}

}  // namespace platform
