// The adapter devices on Linux: the permanent-address query over the kernel's
// ethtool interface, for the stand-in CreateFileA, DeviceIoControl and
// CloseHandle of adapter_calls.h, which are the default adapter calls here.
//
// A device path is "//./" followed by an interface name of the calling
// thread's network namespace; a name that the thread's adapter-table read of
// the last second listed is looked up in that table's namespace (see
// table_devices.h). Anything else (another prefix, a name the kernel would
// not accept as an interface name, a link that does not exist) cannot be
// opened.
#include <sys/socket.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/adapter_source.h"
#include "platform/common/os_adapters.h"
#include "platform/linux/kept_table.h"
#include "platform/linux/table_devices.h"

namespace platform {

namespace {

constexpr std::string_view kDevicePrefix = "//./";
// The longest link-layer address the kernel keeps (MAX_ADDR_LEN).
constexpr std::uint32_t kMaxAddressLength = 32;

// The kernel's own rule for interface names: 1 to 15 bytes, not "." or "..",
// no '/', ':' or white space. Checked before the name reaches any system
// call, so no path, alias ("eth0:1") or over-long name is ever looked up.
bool isInterfaceName(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0) return false;
    }
    return true;
}

int newDatagramSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    return fd;
}

// The socket and names of the calling thread's last adapter-table read.
struct TableDevices {
    int fd = -1;
    std::chrono::steady_clock::time_point readAt;
    std::unordered_set<std::string> names;

    ~TableDevices() {
        if (fd >= 0) ::close(fd);
    }
};
thread_local TableDevices tableDevices;

struct KeptTableRead {
    std::weak_ptr<nl::KeptAdapterTable> table;
    std::chrono::steady_clock::time_point readAt;
};
thread_local KeptTableRead keptTableRead;

// A handle owns a datagram socket of the namespace its name belongs to; the
// ethtool request is made on it.
class KernelDevices final : public DeviceSource {
public:
    bool open(const std::string& path, std::uint64_t& token) override {
        if (path.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0) return false;
        const std::string_view name = std::string_view(path).substr(kDevicePrefix.size());
        if (!isInterfaceName(name)) return false;
        // A link of the table kept for this namespace is asked through the
        // table: no index lookup and no socket of its own.
        if (auto table = nl::keptTableForDevices(); table && table->hasLink(std::string(name))) {
            auto* device = new (std::nothrow) Device{-1, {}, std::move(table)};
            if (device == nullptr) return false;
            std::memcpy(device->name, name.data(), name.size());
            token = reinterpret_cast<std::uintptr_t>(device);
            return true;
        }
        const int fd = nl::deviceSocketFor(name);
        if (fd < 0) return false;
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.data(), name.size());
        if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {  // no such link here
            ::close(fd);
            return false;
        }
        auto* device = new (std::nothrow) Device{fd, {}, nullptr};
        if (device == nullptr) {
            ::close(fd);
            return false;
        }
        std::memcpy(device->name, name.data(), name.size());
        token = reinterpret_cast<std::uintptr_t>(device);
        return true;
    }

    bool permanentAddress(std::uint64_t token, std::vector<std::uint8_t>& address) override {
        const auto* device = reinterpret_cast<const Device*>(static_cast<std::uintptr_t>(token));
        if (device->table) {
            return device->table->permanentAddress(device->name, address) == nl::KeptAdapterTable::Permanent::Known;
        }
        // ethtool_perm_addr ends in a flexible array: the address follows
        // its header in the same buffer.
        alignas(ethtool_perm_addr) std::uint8_t request[sizeof(ethtool_perm_addr) + kMaxAddressLength] = {};
        const ethtool_perm_addr header{ETHTOOL_GPERMADDR, kMaxAddressLength};
        std::memcpy(request, &header, sizeof header);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, device->name, sizeof device->name);
        ifr.ifr_data = reinterpret_cast<char*>(request);
        if (ioctl(device->fd, SIOCETHTOOL, &ifr) < 0) return false;
        ethtool_perm_addr answer;
        std::memcpy(&answer, request, sizeof answer);
        const std::size_t n = std::min<std::uint32_t>(answer.size, kMaxAddressLength);
        const std::uint8_t* data = request + sizeof(ethtool_perm_addr);
        address.assign(data, data + n);
        return true;
    }

    void close(std::uint64_t token) override {
        auto* device = reinterpret_cast<Device*>(static_cast<std::uintptr_t>(token));
        if (device->fd >= 0) ::close(device->fd);
        delete device;
    }

private:
    struct Device {
        int fd;               // -1 when asked through the table
        char name[IFNAMSIZ];  // zero-terminated
        std::shared_ptr<nl::KeptAdapterTable> table;
    };
};

}  // namespace

namespace nl {

void rememberTableDevices(const std::vector<AdapterDescription>& adapters) {
    keptTableRead = KeptTableRead{};
    TableDevices& t = tableDevices;
    if (t.fd >= 0) ::close(t.fd);
    t.fd = newDatagramSocket();
    t.readAt = std::chrono::steady_clock::now();
    t.names.clear();
    if (t.fd < 0) return;
    t.names.reserve(adapters.size());
    for (const AdapterDescription& a : adapters) t.names.insert(a.name);
}

void rememberKeptTable(const std::shared_ptr<KeptAdapterTable>& table) {
    tableDevices.readAt = {};
    keptTableRead.table = table;
    keptTableRead.readAt = std::chrono::steady_clock::now();
}

std::shared_ptr<KeptAdapterTable> keptTableForDevices() {
    const auto now = std::chrono::steady_clock::now();
    if (now - keptTableRead.readAt < std::chrono::seconds(1)) {
        if (auto table = keptTableRead.table.lock(); table && table->loaded()) return table;
    }
    // The thread's last table came from a dump: its devices are asked the
    // kernel, as the dump's socket is there for them.
    if (tableDevices.fd >= 0 && now - tableDevices.readAt < std::chrono::seconds(1)) return nullptr;
    auto table = tableForView(osAdapterView());
    return table && table->loaded() ? table : nullptr;
}

int deviceSocketFor(std::string_view name) {
    const TableDevices& t = tableDevices;
    if (t.fd >= 0 && std::chrono::steady_clock::now() - t.readAt < std::chrono::seconds(1) &&
        t.names.contains(std::string(name))) {
        const int fd = fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) return fd;
    }
    return newDatagramSocket();
}

}  // namespace nl

DeviceSource* osDeviceSource() {
    // Built in place and never destroyed: the service's thread may query
    // devices while exit handlers run. It holds nothing, so an unload leaks
    // nothing either.
    alignas(KernelDevices) static unsigned char storage[sizeof(KernelDevices)];
    static auto* kernelDevices = new (storage) KernelDevices;
    return kernelDevices;
}

}  // namespace platform
