// Change events on Windows: the IP Helper's interface and unicast-address
// change callbacks. They run on threads of the system's own, which is what
// the trigger expects of a source. Under Wine 8 both calls succeed and the
// callbacks never come, so there only the 3 s cycle runs.
#include <winsock2.h>
#include <ws2tcpip.h>  // the address types that the change calls take
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>

#include "platform/change_events.h"

namespace platform {
namespace {

class Win32ChangeSource final : public ChangeSource {
public:
    // CancelMibChangeNotify2 returns only once no callback of that
    // registration runs any more, so the sink outlives every call of it.
    ~Win32ChangeSource() override {
        if (interfaces_ != nullptr) CancelMibChangeNotify2(interfaces_);
        if (addresses_ != nullptr) CancelMibChangeNotify2(addresses_);
    }

    bool start(Sink sink, std::string* why) override {
        sink_ = std::move(sink);
        DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, &Win32ChangeSource::onInterface, this, FALSE, &interfaces_);
        if (rc == NO_ERROR) {
            rc = NotifyUnicastIpAddressChange(AF_INET, &Win32ChangeSource::onAddress, this, FALSE, &addresses_);
        }
        if (rc != NO_ERROR) {
            if (why != nullptr) *why = "IP Helper change notifications: error " + std::to_string(rc);
            return false;
        }
        return true;
    }

private:
    static VOID NETIOAPI_API_ onInterface(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<Win32ChangeSource*>(context)->sink_(ChangeEvent::Changed);
    }
    static VOID NETIOAPI_API_ onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<Win32ChangeSource*>(context)->sink_(ChangeEvent::Changed);
    }

    Sink sink_;  // set before the first registration, then only read
    HANDLE interfaces_ = nullptr;
    HANDLE addresses_ = nullptr;
};

}  // namespace

std::unique_ptr<ChangeSource> makeOsChangeSource() { return std::make_unique<Win32ChangeSource>(); }

}  // namespace platform
