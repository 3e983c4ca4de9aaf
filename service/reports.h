// The module decides what the runtime's and the OS seams' reports become:
// log lines, under the reporting component's name, at the report's level.
#pragma once

namespace service {

// Installs the sink that logs every report of platform/ and host/ in this
// process (see platform/report.h). The library does so when it is loaded;
// programs linked with the module statically call it at start.
void logReports() noexcept;

}  // namespace service
