// The Linkmond library as a host loads it (dlopen or LoadLibrary), then the
// exports the host needs, resolved by name.
#pragma once

#include <list>
#include <string>

#include "api/linkmond.hpp"  // the host's AdapterEntry, as any host has it

// The library this build made: the build's liblinkmond.so on Linux,
// linkmond.dll beside the program on Windows.
std::string defaultLibraryPath();

class ServiceLibrary {
public:
    ServiceLibrary() = default;
    ~ServiceLibrary();  // leaves the library loaded
    ServiceLibrary(const ServiceLibrary&) = delete;
    ServiceLibrary& operator=(const ServiceLibrary&) = delete;

    // Loads the library and resolves every export below. On failure nothing
    // stays loaded and *errorText says why.
    bool load(const std::string& path, std::string* errorText);

    void* startService(bool flag) const { return startService_(flag); }
    void stopService() const { stopService_(); }
    const char* serviceName() const { return getServiceName_(); }
    int serviceRunning() const { return netServiceRuning_(); }
    std::list<AdapterEntry> adapterList() const { return netGetAdapterList_(); }
    // The record's readings, as every host reads them.
    bool cableConnected() const { return netIsCableConnected_(); }
    in_addr localIpv4() const { return netGetLocalIP_ipv4_(); }
    // The file that was loaded, once load succeeded.
    const std::string& path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    void* (*startService_)(bool) = nullptr;
    void (*stopService_)() = nullptr;
    const char* (*getServiceName_)() = nullptr;
    int (*netServiceRuning_)() = nullptr;
    std::list<AdapterEntry> (*netGetAdapterList_)() = nullptr;
    bool (*netIsCableConnected_)() = nullptr;
    in_addr (*netGetLocalIP_ipv4_)() = nullptr;
};
