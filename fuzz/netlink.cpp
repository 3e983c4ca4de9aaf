// Rtnetlink dumps as the kernel might send them, and as it must never be
// trusted to: the interpreter and the table writer behind it take any bytes,
// and so does the table kept from notifications, filled with the same bytes
// as a dump and then fed them as notifications.
//
// Input: one byte choosing the address family, two bytes (little endian)
// giving the length of the link dump, then the link dump and the address
// dump back to back.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/adapter_source.h"
#include "platform/iphlpapi.h"
#include "platform/linux/kept_table.h"
#include "platform/linux/netlink_adapters.h"

namespace {

// The kernel behind the kept table: the input's dumps, and a link's own
// address dump that is the whole address dump (as an old kernel gives it).
class InputKernel final : public platform::nl::TableKernel {
public:
    explicit InputKernel(const platform::nl::Snapshot& s) : s_(s) {}
    platform::nl::DumpStatus links(std::vector<std::uint8_t>& out, platform::nl::DumpError*) override {
        out = s_.links;
        return platform::nl::DumpStatus::Complete;
    }
    platform::nl::DumpStatus ipv4Addresses(std::uint32_t, std::vector<std::uint8_t>& out,
                                           platform::nl::DumpError*) override {
        out = s_.addresses;
        return platform::nl::DumpStatus::Complete;
    }
    bool permanentAddress(const std::string&, std::vector<std::uint8_t>&) override { return false; }

private:
    const platform::nl::Snapshot& s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static constexpr std::uint8_t kFamilies[] = {AF_UNSPEC, AF_INET, AF_INET6};
    const std::uint8_t family = kFamilies[data[0] % 3];
    std::size_t linkBytes = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (linkBytes > size) linkBytes = size;

    // Copies: the interpreter relies on operator new's alignment.
    platform::nl::Snapshot snapshot;
    snapshot.links.assign(data, data + linkBytes);
    snapshot.addresses.assign(data + linkBytes, data + size);

    const auto adapters = platform::nl::interpretAdapters(snapshot, {}, family);
    std::uint32_t last = 0;
    for (const auto& a : adapters) {
        // In index order, each one a usable table entry.
        if (a.index <= last || a.name.empty()) std::abort();
        last = a.index;
        for (const auto& u : a.unicast) {
            if (u.family != AF_INET && u.family != AF_INET6) std::abort();
        }
    }
    // Whatever was read lays out into a table of the size first asked for.
    if (!adapters.empty()) {
        std::uint32_t needed = 0;
        if (platform::writeAdapterTable(adapters, nullptr, &needed) != ERROR_BUFFER_OVERFLOW) std::abort();
        std::vector<std::uint8_t> table(needed);
        if (platform::writeAdapterTable(adapters, table.data(), &needed) != NO_ERROR) std::abort();
    }
    const auto rows = platform::nl::interpretIpv4Rows(snapshot);

    platform::nl::KeptAdapterTable kept(std::make_unique<InputKernel>(snapshot), 1);
    kept.reload(nullptr, nullptr);
    unsigned ignored = 0;
    kept.apply(snapshot.links.data(), snapshot.links.size(), &ignored);
    kept.apply(snapshot.addresses.data(), snapshot.addresses.size(), &ignored);
    last = 0;
    for (const auto& a : kept.adapters()) {
        if (a.index <= last || a.name.empty()) std::abort();
        last = a.index;
        for (const auto& u : a.unicast) {
            if (u.family != AF_INET) std::abort();
        }
    }
    kept.ipv4Rows();

    std::uint32_t needed = 0;
    if (platform::writeIpAddrTable(rows, true, nullptr, &needed) != ERROR_INSUFFICIENT_BUFFER) std::abort();
    std::vector<std::uint8_t> table(needed);
    if (platform::writeIpAddrTable(rows, true, table.data(), &needed) != NO_ERROR) std::abort();
    return 0;
}
