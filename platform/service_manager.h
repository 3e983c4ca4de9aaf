// What the service tells the service manager that runs its host process
// (systemd on Linux): readiness after the first monitoring cycle, a status
// line naming the current adapter and address, and a keep-alive per cycle
// while the manager watches the process.
//
// The host decides: nothing is sent unless the manager asked for
// notifications (NOTIFY_SOCKET on Linux) and the host set the notify
// variable (platform/settings.h) to 1, since readiness is the host's to
// declare (our daemon does; another host under a manager of its own may be
// ready later). The
// keep-alive also needs the manager to watch this very process.
#pragma once

#include <string>

namespace platform {

// After each monitoring cycle, on the service's thread. adapter is "" when no
// adapter is current; address is its text.
void reportCycleToManager(const std::string& adapter, const std::string& address);

// For hosts: the host's own state changes (reloading, ready again, stopping).
// state is the notification text, e.g. "RELOADING=1".
void notifyManager(const std::string& state);

}  // namespace platform
