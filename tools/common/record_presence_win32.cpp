#include <windows.h>

#include "host/runtime.h"
#include "state/shared_net_info.h"
#include "tools/common/time_set.h"

namespace tools {

// The record is a mapping that lives while a process has it open: opened
// here only to learn that it exists, never created.
bool recordExists(std::string* why) {
    if (!platform::checkRuntimeDirectory(why)) return false;
    const std::string name = platform::runtimeObjectName(SHARED_NET_INFO_NAME);
    if (HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()); h != nullptr) {
        CloseHandle(h);
        return true;
    }
    *why = "there is no record " + name + " (no process holds it: no service runs here)";
    return false;
}

}  // namespace tools
