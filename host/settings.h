// What the runtime takes from the program rather than decide itself: where
// its runtime scope is, the names of the group limits' settings, and whether
// the groups it makes are shared with a system group.
//
// Supplied at link time, like platform/settings.h: exactly one definition of
// runtimeSettings(), returning constant data; the runtime reads it at each
// use, and a program that supplies none fails to link.
#pragma once

namespace platform {

// A system group that the groups made in this process are opened to: its
// members may join them and post there.
struct SharedGroup {
    unsigned gid = 0;
    const char* name = "";  // for messages
};

struct RuntimeSettings {
    // The runtime scope: this variable when set and not empty, else the
    // OS's default for the user.
    const char* scopeVariable;
    // Linux: root's scope, which other users share once root has made it;
    // else the directory userDirectory of $XDG_RUNTIME_DIR; without that,
    // fallbackPrefix followed by the uid.
    const char* systemDirectory;
    const char* userDirectory;
    const char* fallbackPrefix;
    // Windows: the prefix of the scope's kernel object names.
    const char* objectPrefix;
    // The group limits' variables, in the order of ThreadGroupLimits'
    // fields (host/thread_group.h).
    const char* limitVariables[6];
    // The rule for sharing groups (Linux): true with the group when the
    // groups this process makes are opened to it, false when they stay the
    // user's own. Called when a group directory is made.
    bool (*sharedGroup)(SharedGroup* group);
};

const RuntimeSettings& runtimeSettings();

// For that rule: whether this process runs as root, and the id of the
// system group called name (false when there is none). Both are false on
// Windows, where groups are never shared.
bool runsAsAdministrator();
bool systemGroupId(const char* name, unsigned* gid);

}  // namespace platform
