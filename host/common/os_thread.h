// What each OS layer provides for framework threads.
#pragma once

#include <string>

namespace platform {
// Gives the calling thread a name that the OS's tools show (ps, top, a
// debugger), cut to what the OS allows. Best effort: a failure is ignored.
void osNameCurrentThread(const std::string& name);
}  // namespace platform
