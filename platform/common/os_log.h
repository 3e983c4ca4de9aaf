// What each OS layer provides for the logging library.
#pragma once

namespace platform {
// True when standard error is a stream into the system journal (on Linux:
// JOURNAL_STREAM names the device and inode of stderr), whose reader stamps
// lines itself and takes the priority from a "<N>" prefix.
bool osStderrIsJournal();
}  // namespace platform
