// systemd passes JOURNAL_STREAM="<device>:<inode>" to a service whose output
// goes to the journal. Only a match with stderr itself counts: a child whose
// stderr was redirected inherits the variable but not the stream.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/common/os_log.h"

namespace platform {

bool osStderrIsJournal() {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    std::uintmax_t dev = 0;
    std::uintmax_t ino = 0;
    char rest = 0;
    if (std::sscanf(env, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == dev && static_cast<std::uintmax_t>(st.st_ino) == ino;
}

}  // namespace platform
