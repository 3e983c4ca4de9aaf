// Where the cross-process objects and the configuration live.
#pragma once

#include <string>

namespace platform {

// LINKMOND_RUNTIME_DIR when set; else /run/linkmond for root and
// $XDG_RUNTIME_DIR/linkmond for other users (/tmp/linkmond-<uid> when
// XDG_RUNTIME_DIR is unset). Read afresh at each call.
std::string runtimeDirectory();

// Creates the runtime directory (mode 0700) when absent (its parent must
// exist) and checks that it is a real directory, not a symlink, owned by the
// calling user with no access for group or others.
// On failure returns false and, when errorText is given, says why.
bool ensureRuntimeDirectory(std::string* errorText = nullptr);

// Why the runtime directory or an object in it was last refused in this
// process ("" when nothing was), for tools that report it in their own words.
std::string lastRuntimeRefusal();

// LINKMOND_CONFIG_DIR when set; else /etc/linkmond. Read afresh at each call.
std::string configDirectory();

}  // namespace platform
