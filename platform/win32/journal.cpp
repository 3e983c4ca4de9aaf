// Windows has no journal stream: lines always carry their own time.
#include "platform/common/os_log.h"

namespace platform {
bool osStderrIsJournal() { return false; }

bool osJournalSend(int, std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {
    return false;
}

// An open file cannot be renamed or removed away on Windows (the log is
// opened without FILE_SHARE_DELETE): the open one is always the one named.
std::optional<std::pair<std::uint64_t, std::uint64_t>> osFileIdentity(const std::string&) { return std::nullopt; }
}  // namespace platform
