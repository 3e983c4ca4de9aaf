// Posting to the two groups of the module. The exported PostNetworkGroupMessage
// and PostTimeGroupMessage are thin wrappers of these; module code calls these
// directly.
#pragma once

#include <cstdint>

// Each posts one message to its group ("networkGroup", "timeGroup") through a
// snapshot of its own, built on the first call in the process, and returns
// what chThreadGroupSnap::PostGroupMessage returned: the number of members
// reached, or -1 when no such group exists. Any thread may call them, also
// while exit handlers run; once the snapshot has been let go (at exit or
// unload) a post is dropped and gives -1.
int postNetworkGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam);
int postTimeGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam);
