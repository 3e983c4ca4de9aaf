#include "tools/linkmond/group_log.h"

#include <list>

#include "platform/log.h"
#include "platform/strings.h"
#include "service/messages.h"
// After the module's names: its public header defines the same message
// numbers as macros.
#include "tools/linkmond/service_library.h"

void logGroupMessage(const ServiceLibrary& library, std::uint32_t message, std::uint32_t wParam,
                     std::int32_t lParam) {
    constexpr const char* kModule = "linkmond";
    const char* name = groupMessageName(message);
    SpdLog_ModuleTrace(2, kModule, "%s message %s (0x%X) %u %d", NETWORK_GROUP_NAME,
                       name != nullptr ? name : "unknown", message, wParam, lParam);
    if (message != MSG_ADAPTERS_CHANGED) return;
    const std::list<AdapterEntry> adapters = library.adapterList();
    SpdLog_ModuleTrace(2, kModule, "adapters: %zu", adapters.size());
    for (const AdapterEntry& entry : adapters) {
        SpdLog_ModuleTrace(2, kModule, "  %s %s", chEscapeText(entry.name).c_str(), entry.ip.toString().c_str());
    }
}
