// sd_notify(3): the datagrams go to NOTIFY_SOCKET, which systemd sets for a
// unit with Type=notify or a watchdog.
#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/settings.h"
#include "platform/strings.h"

namespace platform {
namespace {

bool hostAsked() {
    const char* notify = std::getenv(platformSettings().notifyVariable);
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return notify != nullptr && std::strcmp(notify, "1") == 0 && socket != nullptr && *socket != '\0';
}

}  // namespace

void reportCycleToManager(const std::string& adapter, const std::string& address) {
    if (!hostAsked()) return;
    static std::atomic<bool> readySent{false};
    // The status line is anyone's text (an interface's name): escaped, it
    // cannot add a field of its own to the datagram.
    const std::string status =
        adapter.empty() ? "no current adapter" : "current adapter \"" + chEscapeText(adapter) + "\" " + address;
    std::string state = "STATUS=" + status;
    if (!readySent.exchange(true)) state = "READY=1\n" + state;
    // sd_watchdog_enabled: WATCHDOG_USEC is set and WATCHDOG_PID (if any)
    // names this process.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) state += "\nWATCHDOG=1";
    sd_notify(0, state.c_str());
}

void notifyManager(const std::string& state) {
    if (hostAsked()) sd_notify(0, state.c_str());
}

}  // namespace platform
