/*
 * Turns inotify events on directories into two answers: whether a name that counts was touched,
 * and whether events were lost. Registering a file notes its name under its directory's watch
 * number; reading drains the non-blocking descriptor and looks events up by that number. If
 * inotify cannot start, the descriptor stays negative, registering returns false and reading finds
 * nothing.
 */
#include "platform/linux/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform::linux_watch {

FileWatch::FileWatch() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

FileWatch::~FileWatch() {
    if (fd_ >= 0) close(fd_);
}

bool FileWatch::watchFile(const std::string& path) {
    if (path.empty()) return false;
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    bool watched = watchName(dir, base);
    char resolved[PATH_MAX];
    // The recursion ends because a resolved path resolves to itself. The link's own name stays
    // watched too, so repointing it is seen.
    if (realpath(path.c_str(), resolved) != nullptr && path != resolved) watched |= watchFile(resolved);
    return watched;
}

bool FileWatch::watchName(const std::string& dir, const std::string& name) {
    if (fd_ < 0) return false;
    constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
    const int wd = inotify_add_watch(fd_, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return false;
    if (name.empty()) {
        anyName_.insert(wd);
    } else {
        // inotify returns the same number for a directory already watched, so its names gather in
        // one set.
        names_[wd].insert(name);
    }
    return true;
}

FileWatch::Seen FileWatch::read() {
    Seen seen;
    if (fd_ < 0) return seen;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // An empty queue gives -1 here, which ends the drain.
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                seen.overflowed = true;
            } else if (anyName_.count(ev->wd) != 0) {
                seen.changed = true;
            } else if (auto it = names_.find(ev->wd);
                       it != names_.end() && ev->len > 0 && it->second.count(ev->name) != 0) {
                seen.changed = true;
            }
        }
    }
    return seen;
}

}  // namespace platform::linux_watch
