/*
 * Chooses the runtime and configuration directories, with environment variables taking precedence
 * over built-in paths, and creates the runtime directory or reports why it cannot be used.
 */
#include "platform/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
std::string fromEnv(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
}
}  // namespace

std::string runtimeDirectory() {
    std::string dir = fromEnv("LINKMOND_RUNTIME_DIR");
    if (!dir.empty()) return dir;
    if (geteuid() == 0) return "/run/linkmond";
    std::string xdg = fromEnv("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg + "/linkmond";
    return "/tmp/linkmond-" + std::to_string(geteuid());
}

bool ensureRuntimeDirectory(std::string* errorText) {
    const std::string dir = runtimeDirectory();
    auto fail = [&](const std::string& why) {
        if (errorText != nullptr) *errorText = "runtime directory " + dir + ": " + why;
        return false;
    };
    // An existing entry is no error yet; the checks below decide whether it is acceptable. Parent
    // directories are not created.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in this place fails as "not a directory".
    if (lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a directory");
    if (st.st_uid != geteuid()) return fail("owned by uid " + std::to_string(st.st_uid) + ", not by us");
    if ((st.st_mode & 077) != 0) return fail("accessible to other users (mode must be 0700)");
    return true;
}

std::string configDirectory() {
    std::string dir = fromEnv("LINKMOND_CONFIG_DIR");
    return dir.empty() ? std::string("/etc/linkmond") : dir;
}

}  // namespace platform
