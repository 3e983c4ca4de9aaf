// The runtime directory's "metrics" file: replaced whole by the service's
// process (written under a temporary name, then renamed over the old one, so
// a reader sees one complete version); metrics_reader.cpp reads it.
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

}  // namespace service
