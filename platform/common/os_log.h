// What each OS layer provides for the logging library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
// True when standard error is a stream into the system journal (on Linux:
// JOURNAL_STREAM names the device and inode of stderr), whose reader stamps
// lines itself and takes the priority from a "<N>" prefix.
bool osStderrIsJournal();

// Sends one line to the system journal with its own fields: MESSAGE (text),
// PRIORITY (from the level), SYSLOG_IDENTIFIER (the program),
// the module field of platform/settings.h (module) and the extra fields given. False when there is
// no journal to take it; the caller then writes the line to stderr.
bool osJournalSend(int level, std::string_view module, std::string_view text,
                   const std::vector<std::pair<std::string, std::string>>& fields);

// What names the file at path now (device and inode on Linux); nullopt when
// nothing is there or the OS cannot tell. A log file whose path names
// another file than the one open was rotated away.
std::optional<std::pair<std::uint64_t, std::uint64_t>> osFileIdentity(const std::string& path);
}  // namespace platform
