#include "tools/linkmond/service_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <string_view>

namespace {

#define LM_TEXT(x) #x
#define LM_VERSION_NODE(n) "LINKMOND_" LM_TEXT(n)
// The exports' symbol version for the interface this program was built
// against: a library of another interface (or none) has no such symbols.
constexpr const char* kInterfaceNode = LM_VERSION_NODE(LINKMOND_INTERFACE);

template <typename Fn>
bool resolve(void* handle, const char* name, Fn*& out, std::string* errorText) {
    void* symbol = dlvsym(handle, name, kInterfaceNode);
    if (symbol == nullptr) {
        *errorText = std::string(dlsym(handle, name) != nullptr ? "a Linkmond library of another interface"
                                                                : "not a Linkmond library") +
                     ": it has no export " + name + " of interface " + kInterfaceNode +
                     " (this linkmond is " LINKMOND_VERSION_STRING ")";
        return false;
    }
    out = reinterpret_cast<Fn*>(symbol);
    return true;
}

}  // namespace

// The library is never unloaded: it keeps process-wide objects (the record's
// mapping, the group snapshots, its thread registry) for the life of the
// process, as it does in any host.
ServiceLibrary::~ServiceLibrary() = default;

bool ServiceLibrary::load(const std::string& path, std::string* errorText) {
    // RTLD_LOCAL: the library keeps its own copy of everything it is built
    // from, exactly as it would in a host that knows nothing of its insides.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *errorText = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    if (!resolve(handle, "startService", startService_, errorText) ||
        !resolve(handle, "stopService", stopService_, errorText) ||
        !resolve(handle, "getServiceName", getServiceName_, errorText) ||
        !resolve(handle, "netServiceRuning", netServiceRuning_, errorText) ||
        !resolve(handle, "netGetAdapterList", netGetAdapterList_, errorText) ||
        !resolve(handle, "netIsCableConnected", netIsCableConnected_, errorText) ||
        !resolve(handle, "netGetLocalIP_ipv4", netGetLocalIP_ipv4_, errorText)) {
        *errorText = path + ": " + *errorText;
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    // The file actually loaded: a bare name goes through the run path.
    if (Dl_info info{}; dladdr(reinterpret_cast<void*>(startService_), &info) != 0 && info.dli_fname != nullptr) {
        path_ = std::filesystem::path(info.dli_fname).lexically_normal().string();
    } else {
        path_ = path;
    }
    return true;
}

std::string defaultLibraryPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path installed = (self.parent_path() / LINKMOND_INSTALLED_LIBRARY).lexically_normal();
        // A packaged daemon knows no build tree: a missing library is then
        // reported by its installed name, never looked for elsewhere.
        if (std::filesystem::exists(installed, ec) || std::string_view(LINKMOND_BUILT_LIBRARY).empty())
            return installed.string();
    }
    return LINKMOND_BUILT_LIBRARY;
}
