/*
 * Decides from the file system alone whether the record exists: after the runtime directory passes
 * its check, lstat looks without opening, creating or following anything.
 */
#include <sys/stat.h>

#include "host/runtime.h"
#include "state/shared_net_info.h"
#include "tools/common/time_set.h"

namespace tools {

bool recordExists(std::string* why) {
    if (!platform::checkRuntimeDirectory(why)) return false;
    const std::string path = platform::runtimeObjectName(SHARED_NET_INFO_NAME);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) return true;
    *why = "there is no record " + path + " (no service has run here yet)";
    return false;
}

}  // namespace tools
