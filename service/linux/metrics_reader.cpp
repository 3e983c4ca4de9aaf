// Reading the runtime directory's "metrics" file, trusted under the same
// rules as the record: what linkmondctl and the daemon's .prom file need of
// it, and nothing of the counting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/linux/fs_checks.h"
#include "host/runtime.h"
#include "service/metrics.h"

namespace service {

namespace linux_fs = platform::linux_fs;
using platform::runtimeDirectory;

namespace {

constexpr const char* kFileName = "metrics";
// Far more than the counts and kMaxAnnouncedKinds entries take.
constexpr std::size_t kMaxFileBytes = 8192;

}  // namespace

// Opens the file through the checked directory's descriptor, tests what was opened, then reads and
// parses it. Each failure writes its reason through why without a null test, so callers must pass
// a string. out reaches parseMetrics only after the owner, type and size tests have passed.
bool readMetricsFile(ServiceMetrics* out, std::string* why) {
    linux_fs::Refusal cause{};
    const int dirFd = linux_fs::openRuntimeDirectory(&cause, why);
    if (dirFd < 0) return false;
    const std::string path = runtimeDirectory() + "/" + kFileName;
    // O_NOFOLLOW makes a symbolic link fail here. O_NONBLOCK keeps the open from waiting for a
    // writer if the name is a FIFO, which the regular-file test below then refuses.
    const int fd = openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved at once, because close may overwrite errno before the message is built.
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
    // These tests look at the open descriptor, not the path, so a rename over the name cannot swap
    // the file between test and read.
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
        // One byte more than the limit tells a full file from an oversized one: 8192 bytes pass,
        // while a longer file fills all 8193 and is refused.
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

}  // namespace service
