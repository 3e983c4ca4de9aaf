#include <windows.h>

#include "host/win32/win32_objects.h"
#include "tools/linkmond/service_library.h"

namespace {

template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn*& out, std::string* errorText) {
    FARPROC symbol = GetProcAddress(module, name);
    if (symbol == nullptr) {
        *errorText = std::string("not a Linkmond library: it has no export ") + name;
        return false;
    }
    out = reinterpret_cast<Fn*>(reinterpret_cast<void*>(symbol));
    return true;
}

}  // namespace

// The library is never unloaded: it keeps process-wide objects (the record's
// mapping, the group snapshots, its thread registry) for the life of the
// process, as it does in any host.
ServiceLibrary::~ServiceLibrary() = default;

bool ServiceLibrary::load(const std::string& path, std::string* errorText) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        *errorText = "cannot load " + path + ": " + platform::win32::errorText(GetLastError());
        return false;
    }
    if (!resolve(module, "startService", startService_, errorText) ||
        !resolve(module, "stopService", stopService_, errorText) ||
        !resolve(module, "getServiceName", getServiceName_, errorText) ||
        !resolve(module, "netServiceRuning", netServiceRuning_, errorText) ||
        !resolve(module, "netGetAdapterList", netGetAdapterList_, errorText)) {
        *errorText = path + ": " + *errorText;
        FreeLibrary(module);
        return false;
    }
    handle_ = module;
    path_ = path;
    return true;
}

std::string defaultLibraryPath() {
    // Beside this program, where the build and an installation put it.
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, n < MAX_PATH ? n : 0);
    const std::size_t slash = path.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "linkmond.dll";
}
