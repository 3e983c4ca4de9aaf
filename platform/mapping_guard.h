// Surviving a shared file mapping that shrinks under its reader.
//
// A page of a MAP_SHARED file mapping that lies wholly past the file's end
// faults with SIGBUS, which kills the process. Whoever may truncate the file
// (its owner) could so kill every process that maps it. The guard is a
// SIGBUS handler that, for a fault in a mapping of a file of the guarded
// name, maps a zero page over the faulting page and returns: the reader goes
// on and reads zeros there, and can tell from shrunkMappingFaults() that the
// mapping broke. A fault anywhere else goes to the handler that was there
// before (by default: the process dies, as without the guard).
//
// It is a process-wide signal handler, so a library never installs it on its
// own: the program decides (our daemon and tools do; liblinkmond-client
// offers it to other hosts). On Windows the mappings are backed by the
// paging file and cannot shrink: there is nothing to guard and the calls
// succeed doing nothing.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Guards the mappings of files whose last path component is fileName (at
// most 63 bytes), or a temporary name of it ("<fileName>.tmp-...", under
// which a new object is built before it gets its name: a mapping keeps the
// name it was opened by), from now on and for the life of the process. A
// second call with the same name does nothing; another name, or a handler
// that cannot be installed, gives false with why.
bool guardShrinkingMappings(const char* fileName, std::string* why = nullptr);

// How many faults the guard has covered with zero pages in this process.
std::uint64_t shrunkMappingFaults();

// Maps the file again over each page the guard covered, where the file has
// grown back over that page (its owner restored it) and is still the same
// file: the reader then sees the file's bytes again. Returns how many pages
// are still covered by zeros.
int reattachShrunkMappings();

}  // namespace platform
