/*
 * Loads the service DLL on Windows and accepts it only if it has each export the host calls and
 * its version resource names the interface this program was built against. load() resolves the
 * exports first, then compares interfaceOf() with kInterfaceNode, and frees the module if either
 * check fails. The function pointers are filled in along the way, so they may be called only after
 * load() has returned true.
 */
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/win32/win32_objects.h"
#include "tools/linkmond/service_library.h"

namespace {

#define LM_TEXT(x) #x
// The extra step expands n before LM_TEXT quotes it: an interface defined as 3 gives "LINKMOND_3",
// where #n here would give the macro's name.
#define LM_VERSION_NODE(n) "LINKMOND_" LM_TEXT(n)
// The interface this program was built against, as the DLL's version
// resource names it ("InterfaceVersion").
constexpr const char* kInterfaceNode = LM_VERSION_NODE(LINKMOND_INTERFACE);

// The "InterfaceVersion" text of the file's version resource; "" without one.
std::string interfaceOf(const std::string& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(file.c_str(), 0, size, data.data())) return {};
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\StringFileInfo\\040904B0\\InterfaceVersion", &value, &length) ||
        value == nullptr || length == 0)
        return {};
    // value points into data, so the text is copied out before that buffer goes. length may count
    // the closing null; strnlen drops it, else the comparison in load() would fail.
    return std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
}

template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn*& out, std::string* errorText) {
    FARPROC symbol = GetProcAddress(module, name);
    if (symbol == nullptr) {
        *errorText = std::string("not a Linkmond library: it has no export ") + name;
        return false;
    }
    // Fn comes from the member passed as out, and GetProcAddress knows no signatures: the member's
    // declared type must match the export.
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
        !resolve(module, "netGetAdapterList", netGetAdapterList_, errorText) ||
        !resolve(module, "netIsCableConnected", netIsCableConnected_, errorText) ||
        !resolve(module, "netGetLocalIP_ipv4", netGetLocalIP_ipv4_, errorText)) {
        *errorText = path + ": " + *errorText;
        FreeLibrary(module);
        return false;
    }
    char loaded[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, loaded, MAX_PATH);
    // A result of 0 means failure and MAX_PATH a name cut short; either way the path asked for is
    // used instead.
    const std::string file = n > 0 && n < MAX_PATH ? std::string(loaded, n) : path;
    if (const std::string found = interfaceOf(file); found != kInterfaceNode) {
        *errorText =
            path + ": " + (found.empty() ? "not a Linkmond library" : "a Linkmond library of another interface") +
            ": it has no export startService of interface " + kInterfaceNode + " (its version resource names " +
            (found.empty() ? std::string("none") : found) + "; this linkmond is " LINKMOND_VERSION_STRING ")";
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
    // For C:\lm\linkmond.exe the last slash is at 5, so six characters are kept, giving
    // C:\lm\linkmond.dll. An empty path leaves the bare file name.
    const std::size_t slash = path.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "linkmond.dll";
}
