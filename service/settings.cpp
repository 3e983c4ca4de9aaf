// Linkmond's names and defaults for the runtime and the OS seams: its
// environment variables, its directories, its log's name, and who shares
// root's system instance. Linked into linkmond_host, so that every program
// carrying the runtime (the library, the tools, the daemon, the tests) works
// with the same ones.
#include "host/runtime.h"
#include "host/settings.h"
#include "platform/settings.h"

namespace {

constexpr const char* kSystemDirectory = "/run/linkmond";
constexpr const char* kSystemGroup = "linkmond";

// Root's system instance, and it alone, opens its groups to the members of
// the system group "linkmond" (when the system has one): they join and post
// there as the service does. Anyone else's groups, root's in a scope of its
// own included, stay private.
bool systemGroupToShare(platform::SharedGroup* group) {
    if (!platform::runsAsAdministrator() || platform::runtimeDirectory() != kSystemDirectory) return false;
    unsigned gid = 0;
    if (!platform::systemGroupId(kSystemGroup, &gid)) return false;
    group->gid = gid;
    group->name = kSystemGroup;
    return true;
}

constexpr platform::RuntimeSettings kRuntime{
    .scopeVariable = "LINKMOND_RUNTIME_DIR",
    .systemDirectory = kSystemDirectory,
    .userDirectory = "linkmond",
    .fallbackPrefix = "/tmp/linkmond-",
    .objectPrefix = "Local\\linkmond",
    .limitVariables = {"LINKMOND_MAX_CONNECTIONS", "LINKMOND_MAX_CONNECTIONS_PER_USER", "LINKMOND_MAX_GROUP_MEMBERS",
                       "LINKMOND_MAX_MEMBERS_PER_USER", "LINKMOND_MEMBER_QUEUE", "LINKMOND_RESERVED_FDS"},
    .sharedGroup = systemGroupToShare,
};

constexpr platform::PlatformSettings kPlatform{
    .configDirVariable = "LINKMOND_CONFIG_DIR",
    .configDirectory = "/etc/linkmond",
    .configFolder = "linkmond",
    .logFileVariable = "LINKMOND_LOG_FILE",
    .logName = "linkmond",
    .journalModuleField = "LINKMOND_MODULE",
    .notifyVariable = "LINKMOND_NOTIFY",
    .resolvConfVariable = "LINKMOND_RESOLV_CONF",
    .resolvedLinksVariable = "LINKMOND_RESOLVED_NETIF_DIR",
};

}  // namespace

const platform::RuntimeSettings& platform::runtimeSettings() { return kRuntime; }
const platform::PlatformSettings& platform::platformSettings() { return kPlatform; }
