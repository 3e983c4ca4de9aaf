#include "adapters/virtual_adapter.h"

#include <cstdio>

#include "platform/adapter_calls.h"
#include "platform/device_io.h"
#include "platform/strings.h"

std::string queryPermanentMac(const std::string& adapterName) {
    // A name too long for the path is cut, not refused: the open then fails
    // like that of any other unknown device.
    char path[512];
    std::snprintf(path, sizeof path, "//./%s", adapterName.c_str());

    const platform::AdapterCalls& os = platform::adapterCalls();
    std::string mac;
    HANDLE device = os.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return mac;

    // Bytes the driver does not write read as zero.
    unsigned char answer[256] = {};
    DWORD oid = OID_802_3_PERMANENT_ADDRESS;
    DWORD returned = 0;
    if (os.DeviceIoControl(device, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, answer, sizeof answer,
                           &returned, nullptr)) {
        mac = chFormatString("%02X%02X%02X%02X%02X%02X", unsigned{answer[0]}, unsigned{answer[1]},
                             unsigned{answer[2]}, unsigned{answer[3]}, unsigned{answer[4]}, unsigned{answer[5]});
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
