// systemd passes JOURNAL_STREAM="<device>:<inode>" to a service whose output
// goes to the journal. Only a match with stderr itself counts: a child whose
// stderr was redirected inherits the variable but not the stream.
#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
// CODE_FILE and CODE_LINE would name this file rather than the caller.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/common/os_log.h"
#include "platform/settings.h"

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

bool osJournalSend(int level, std::string_view module, std::string_view text,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    // trace and debug 7, info 6, warning 4, error 3, critical 2.
    static constexpr char kPriority[] = {'7', '7', '6', '4', '3', '2', '6'};
    const char priority = level >= 0 && level < 7 ? kPriority[level] : '6';
    std::vector<std::string> items;
    items.reserve(4 + fields.size());
    items.push_back("MESSAGE=[" + std::string(module) + "] " + std::string(text));
    items.push_back(std::string("PRIORITY=") + priority);
    items.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
    items.push_back(platform::platformSettings().journalModuleField + ("=" + std::string(module)));
    for (const auto& [name, value] : fields) items.push_back(name + "=" + value);
    std::vector<iovec> iov(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) iov[i] = {items[i].data(), items[i].size()};
    // A journal that is not there at all counts as taken (libsystemd drops
    // the line quietly); one that refuses it gives an error.
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> osFileIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace platform
