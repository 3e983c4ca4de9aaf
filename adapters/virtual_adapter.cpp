#include "adapters/virtual_adapter.h"

#include <cstdio>

#include "platform/adapter_calls.h"
#include "platform/device_io.h"
#include "platform/strings.h"

std::string queryPermanentMac(const std::string& adapterName) {
    // A name too long for the path is cut, not refused: the open then fails
    // like that of any other unknown device.
    const std::string path = "//./" + adapterName.substr(0, 507);

    const platform::AdapterCalls& os = platform::adapterCalls();
    std::string mac;
    HANDLE device = os.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return mac;

    // Bytes the driver does not write read as zero.
    unsigned char answer[256] = {};
    DWORD oid = OID_802_3_PERMANENT_ADDRESS;
    DWORD returned = 0;
    if (os.DeviceIoControl(device, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, answer, sizeof answer, &returned,
                           nullptr)) {
        mac = chHexMac6(answer);
    }
    os.CloseHandle(device);
    return mac;
}

bool isVirtualAdapter(const std::string& adapterName) { return isVirtualAdapter(adapterName, nullptr); }

bool isVirtualAdapter(const std::string& adapterName, VirtualCheck* check) {
    const std::string mac = queryPermanentMac(adapterName);
    if (check != nullptr) check->permanentMac = mac;
    const std::string_view oui = std::string_view(mac).substr(0, 6);
    for (std::string_view prefix : VIRTUAL_MAC_PREFIXES) {
        if (oui == prefix) {
            if (check != nullptr) check->prefix = std::string(prefix);
            return true;
        }
    }
    return false;
}
