#include "host/linux/group_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/common/group_wire.h"
#include "host/linux/fs_checks.h"
#include "host/runtime.h"
#include "host/settings.h"
#include "host/thread_group.h"
#include "platform/report.h"
#include "platform/strings.h"

namespace platform::group_dirs {

namespace {

constexpr const char* kLogModule = "ThreadGroup";
constexpr std::int64_t kRefusalLogIntervalNs = 10'000'000'000;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Messages name the runtime directory by its path, not by the anchor that
// the calls went through.
std::string shown(std::string text) {
    const std::string anchor = platform::linux_fs::runtimeAnchor() + "/";
    const std::string path = platform::runtimeDirectory() + "/";
    if (anchor == path) return text;
    for (std::size_t at = text.find(anchor); at != std::string::npos; at = text.find(anchor, at + path.size()))
        text.replace(at, anchor.size(), path);
    return text;
}

// Refusals of someone else's directories: rare and important, but a poster
// retries on every post, so they are rate-limited too.
void noteRefusal(const std::string& why) {
    static std::atomic<std::int64_t> last{INT64_MIN};
    const std::int64_t now = monotonicNs();
    std::int64_t prev = last.load(std::memory_order_relaxed);
    if (prev != INT64_MIN && now - prev < kRefusalLogIntervalNs) return;
    if (!last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
    platform::report(3, kLogModule, "refused: %s", chEscapeText(shown(why)).c_str());
}

// Root's system instance opens its groups to one system group (when the
// program's rule in host/settings.h says so). Its groups/ is root's, r-x for
// that group and nothing for others: members reach the groups but cannot make
// one, so no member can hold a group's name against the service. Each group
// directory is root's too, with the sticky bit (each member's entries stay its
// own) and the set-group-id bit (members' entries carry the group), rwx for
// that group and nothing for others: members join (make their socket) and
// post there. No one else can even enter.
constexpr mode_t kSharedRootMode = 0750;
constexpr mode_t kSharedGroupMode = 03770;

bool isSharedDir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & 07) == 0 &&
           (st.st_mode & 070) == 070;
}

// groups/ of the system instance: root's, open to its group for reading and
// searching only.
static bool isSharedRoot(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07) == 0 && (st.st_mode & 070) == 050;
}

// The gid of the directory when it is shared; false for any other.
bool sharedGroupOf(const std::string& path, gid_t* gid) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !isSharedDir(st)) return false;
    *gid = st.st_gid;
    return true;
}

// The system group the groups this process makes are opened to, when the
// program's rule (host/settings.h) shares them.
static bool systemGroupToShare(gid_t* gid, const char** name = nullptr) {
    platform::SharedGroup group;
    const auto rule = platform::runtimeSettings().sharedGroup;
    if (rule == nullptr || !rule(&group)) return false;
    *gid = static_cast<gid_t>(group.gid);
    if (name != nullptr) *name = group.name;
    return true;
}

// Removes a group's directory once empty, except a shared one: root made it,
// and a member must never get to make it again as its own.
void removeGroupDir(const std::string& path) {
    gid_t gid = 0;
    if (!sharedGroupOf(path, &gid)) rmdir(path.c_str());
}

// A directory we may use: a real directory, ours, with no access for others,
// or a shared one of root's system instance.
bool checkPrivateDir(const struct stat& st, const std::string& path, std::string* why) {
    if (!S_ISDIR(st.st_mode)) {
        *why = path + " is not a directory";
        return false;
    }
    if (isSharedDir(st) || isSharedRoot(st)) return true;
    if (st.st_uid != geteuid()) {
        *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by us";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *why = path + " is accessible to other users";
        return false;
    }
    return true;
}

// 1 usable, 0 absent, -1 refused (why says so).
int inspectDir(const std::string& path, std::string* why) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return errno == ENOENT ? 0 : -1;
    }
    return checkPrivateDir(st, path, why) ? 1 : -1;
}

// Removes what a set-aside entry holds, without following any link; what
// cannot be removed (nested too deep, or closed to a root without
// capabilities, as the unit runs it) stays aside, harmless. Whether it went.
static bool removeTree(int parentFd, const char* name, int depth) {
    if (unlinkat(parentFd, name, 0) == 0) return true;
    if (errno != EISDIR) return false;
    if (depth < 8) {
        const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR* d = fdopendir(fd)) {
                std::vector<std::string> names;
                while (const dirent* de = readdir(d)) {
                    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
                        names.emplace_back(de->d_name);
                }
                for (const std::string& n : names) removeTree(dirfd(d), n.c_str(), depth + 1);
                closedir(d);
            } else {
                close(fd);
            }
        }
    }
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// Root, making the system instance's groups, finds at path something it did
// not make (a member's directory from a layout that let members make groups,
// a file, a link): moves it aside, removes it, and says whose it was. The
// name is then free for root to make again.
static bool setAside(const std::string& path, const struct stat& st, std::string* why) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // The runtime directory itself is reached through its held descriptor's
    // link, which O_NOFOLLOW would refuse; anything below it is no link.
    const bool isRuntime = parent == platform::linux_fs::runtimeAnchor();
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRuntime ? 0 : O_NOFOLLOW));
    if (parentFd < 0) {
        *why = parent + ": " + std::strerror(errno);
        return false;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(monotonicNs()));
    // Group names never start with '.', so the aside name is no group's.
    const std::string aside = ".refused-" + std::string(suffix);
    if (renameat(parentFd, name.c_str(), parentFd, aside.c_str()) != 0) {
        *why = path + ": cannot move it aside: " + std::strerror(errno);
        close(parentFd);
        return false;
    }
    const bool removed = removeTree(parentFd, aside.c_str(), 0);
    platform::report(3, kLogModule, "%s was made by uid %u (gid %u, mode %04o), not by root; %s",
                     chEscapeText(shown(path)).c_str(), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777),
                     removed ? "set aside and removed" : ("set aside as " + aside).c_str());
    close(parentFd);
    return true;
}

// Root, making a directory of the system instance's groups: whatever it finds
// there it did not make goes aside; its own directory gets the group and the
// mode it must have.
static bool makeSharedDir(const std::string& path, gid_t gid, const char* groupName, mode_t mode, std::string* why) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile: make it again
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            if (!setAside(path, st, why)) return false;
            continue;
        }
        // Ours (or left by an older layout): the group and mode it must have.
        if ((st.st_gid != gid && chown(path.c_str(), 0, gid) != 0) || chmod(path.c_str(), mode) != 0) {
            *why = path + ": cannot open it to the group " + groupName + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    *why = path + ": keeps being replaced";
    return false;
}

// The set of groups root's system instance holds is root's alone: at its
// first use in this process, every entry of groups/ that root did not make
// goes aside.
static void sweepSharedRoot(const std::string& root) {
    static std::atomic<bool> swept{false};
    if (swept.exchange(true)) return;
    DIR* d = opendir(root.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* de = readdir(d)) {
        if (de->d_name[0] == '.') continue;  // ., .. and what is already aside
        struct stat st {};
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != 0))
            names.emplace_back(de->d_name);
    }
    closedir(d);
    for (const std::string& n : names) {
        struct stat st {};
        std::string why;
        const std::string path = root + "/" + n;
        if (lstat(path.c_str(), &st) == 0 && !setAside(path, st, &why)) noteRefusal(why);
    }
}

// groupsRoot: the directory is groups/ itself, otherwise one group's.
bool makePrivateDir(const std::string& path, std::string* why, bool groupsRoot) {
    gid_t gid = 0;
    if (const char* groupName = ""; systemGroupToShare(&gid, &groupName)) {
        if (!makeSharedDir(path, gid, groupName, groupsRoot ? kSharedRootMode : kSharedGroupMode, why)) return false;
        if (groupsRoot) sweepSharedRoot(path);
        return inspectDir(path, why) == 1;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    return inspectDir(path, why) == 1;
}

// Reached through the runtime directory this process holds, not its path:
// a directory that takes that path later changes nothing for us.
std::string groupsRoot() { return platform::linux_fs::runtimeAnchor() + "/groups"; }

}  // namespace platform::group_dirs

namespace platform {

bool prepareSharedThreadGroup(const std::string& name, std::string* why) {
    gid_t gid = 0;
    if (!group_wire::validGroupName(name) || !group_dirs::systemGroupToShare(&gid)) return true;
    std::string reason;
    if (!ensureRuntimeDirectory(&reason)) {
        if (why != nullptr) *why = reason;
        return false;
    }
    const std::string root = group_dirs::groupsRoot();
    const bool ok =
        group_dirs::makePrivateDir(root, &reason, true) && group_dirs::makePrivateDir(root + "/" + name, &reason);
    if (!ok && why != nullptr) *why = group_dirs::shown(reason);
    return ok;
}

}  // namespace platform
