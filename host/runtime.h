// Where the cross-process objects and the configuration live.
//
// The runtime scope holds every cross-process object of the module (the
// record, the named-object mutex, the task registry, the groups). Two
// processes share objects exactly when they see the same scope; a test gives
// itself a scope of its own through the scope's variable (host/settings.h),
// so that tests run side by side without meeting. Only the scope's owner may use its objects:
// anything in it that belongs to another user is refused. How a scope is
// made is the OS layer's matter (platform/<os>/runtime.cpp).
#pragma once

#include <string>

namespace platform {

// The runtime scope's name, for messages and for the OS layer: chosen by
// the scope's variable when set, else the OS's default for this user. Chosen
// once, at the first use in the process, and kept: a scope that appears later
// (root's system instance under a user's running service) changes nothing.
// Only the process itself setting the variable to another value (a test
// giving each case its own scope) binds anew, at the next use.
std::string runtimeDirectory();

// Where the object of that name lives in the runtime scope, as the OS names
// it (for messages and tools).
std::string runtimeObjectName(const std::string& name);

// Makes the runtime scope usable when it is not yet, and checks that it is
// this user's and closed to others. On failure returns false and, when
// errorText is given, says why.
bool ensureRuntimeDirectory(std::string* errorText = nullptr);
// The same checks for a caller that must create nothing (a command that only
// reads): false, saying so, also when the runtime scope does not exist yet.
bool checkRuntimeDirectory(std::string* errorText = nullptr);

// True when the runtime scope exists and is this user's own; false for
// root's system instance seen by anyone else, where a process may only read.
bool ownsRuntimeDirectory();

// Why the runtime scope or an object in it was last refused in this process
// ("" when nothing was), for tools that report it in their own words.
std::string lastRuntimeRefusal();

}  // namespace platform
