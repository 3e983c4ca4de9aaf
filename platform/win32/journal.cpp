// Windows has no journal stream: lines always carry their own time.
#include "platform/common/os_log.h"

namespace platform {
bool osStderrIsJournal() { return false; }
}  // namespace platform
