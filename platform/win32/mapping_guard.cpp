// The shrinking-mapping guard on Windows: the module's mappings are backed by
// the paging file, not by a file anyone could truncate, and a mapping cannot
// be made smaller while it is mapped. There is nothing to guard.
#include "platform/mapping_guard.h"

namespace platform {

bool guardShrinkingMappings(const char*, std::string*) { return true; }

std::uint64_t shrunkMappingFaults() { return 0; }

int reattachShrunkMappings() { return 0; }

}  // namespace platform
