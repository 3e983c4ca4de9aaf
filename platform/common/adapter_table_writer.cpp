// Lays adapter descriptions into a caller's buffer in the IP Helper layout:
// entries, names, address chains and socket addresses all inside the buffer,
// each object at its natural alignment.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "platform/adapter_source.h"
#include "platform/iphlpapi.h"

namespace platform {

namespace {

using FriendlyChar = std::remove_pointer_t<decltype(IP_ADAPTER_ADDRESSES::FriendlyName)>;
// layoutTable copies the friendly name with memcpy, unit for unit and without conversion, so the
// unit size has to be pinned at compile time.
static_assert(sizeof(FriendlyChar) == 2, "FriendlyName is UTF-16");

// Hands out aligned pieces of the buffer; with a null base it only counts, so
// one function both measures and writes the table.
class Arena {
public:
    explicit Arena(std::uint8_t* base) : base_(base) {}

    // Rounds the offset up to T's alignment, then reserves count objects: at offset 13 with
    // alignment 8 the piece starts at 16. Only the offset is rounded, so the base itself must be
    // aligned for the strictest type placed. Nothing is checked against the buffer's end; the
    // measuring pass has to come first.
    template <class T>
    T* take(std::size_t count = 1) {
        offset_ = (offset_ + alignof(T) - 1) / alignof(T) * alignof(T);
        // While measuring, callers get null here and must ask writing() before they store through
        // the result.
        T* p = base_ != nullptr ? reinterpret_cast<T*>(base_ + offset_) : nullptr;
        offset_ += sizeof(T) * count;
        return p;
    }
    bool writing() const { return base_ != nullptr; }
    std::size_t used() const { return offset_; }

private:
    std::uint8_t* base_;
    std::size_t offset_ = 0;
};

// A socket address of the description's family; null for AF_UNSPEC.
sockaddr* placeSockaddr(Arena& arena, const AdapterAddress& a, INT& length) {
    // No space is taken, so the chain entry stays in the list with a null address and length 0.
    if (a.family == AF_UNSPEC) {
        length = 0;
        return nullptr;
    }
    if (a.family == AF_INET) {
        auto* sin = arena.take<sockaddr_in>();
        length = static_cast<INT>(sizeof(sockaddr_in));
        // The take above comes before this test on purpose: the measuring pass must count the
        // space too.
        if (!arena.writing()) return nullptr;
        new (sin) sockaddr_in{};
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, a.bytes.data(), 4);
        return reinterpret_cast<sockaddr*>(sin);
    }
    if (a.family == AF_INET6) {
        auto* sin6 = arena.take<sockaddr_in6>();
        length = static_cast<INT>(sizeof(sockaddr_in6));
        if (!arena.writing()) return nullptr;
        new (sin6) sockaddr_in6{};
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, a.bytes.data(), 16);
        sin6->sin6_scope_id = a.scopeId;
        return reinterpret_cast<sockaddr*>(sin6);
    }
    // Any other family records just its number in a plain sockaddr; the address bytes are not
    // copied and sa_data stays zero.
    auto* sa = arena.take<sockaddr>();
    length = static_cast<INT>(sizeof(sockaddr));
    if (!arena.writing()) return nullptr;
    new (sa) sockaddr{};
    sa->sa_family = static_cast<decltype(sa->sa_family)>(a.family);
    return sa;
}

// Builds a singly linked list in input order, each entry followed in the buffer by its socket
// address. Returns the head, which is null for an empty list and throughout the measuring pass.
template <class Entry>
Entry* placeChain(Arena& arena, const std::vector<AdapterAddress>& addresses) {
    Entry* first = nullptr;
    Entry* prev = nullptr;
    for (const AdapterAddress& a : addresses) {
        Entry* e = arena.template take<Entry>();
        if (arena.writing()) {
            // Value-initialising leaves Next null, which ends the chain if no further entry is
            // linked on.
            new (e) Entry{};
            if (prev != nullptr)
                prev->Next = e;
            else
                first = e;
            prev = e;
        }
        INT length = 0;
        sockaddr* sa = placeSockaddr(arena, a, length);
        if (arena.writing()) {
            e->Address.lpSockaddr = sa;
            e->Address.iSockaddrLength = length;
        }
    }
    return first;
}

// Runs once with a null base to measure and once with the real buffer to write. Both runs must
// make the same take calls in the same order; a take that depended on writing() would make the
// measured size wrong and let the second run pass the end. Returns the bytes used, padding
// included.
std::size_t layoutTable(const std::vector<AdapterDescription>& adapters, std::uint8_t* base) {
    Arena arena(base);
    IP_ADAPTER_ADDRESSES* prev = nullptr;
    for (const AdapterDescription& d : adapters) {
        auto* e = arena.take<IP_ADAPTER_ADDRESSES>();
        if (arena.writing()) {
            new (e) IP_ADAPTER_ADDRESSES{};
            if (prev != nullptr) prev->Next = e;
            prev = e;
        }

        char* name = arena.take<char>(d.name.size() + 1);
        auto* friendly = arena.take<FriendlyChar>(d.friendlyName.size() + 1);
        auto* unicast = placeChain<IP_ADAPTER_UNICAST_ADDRESS>(arena, d.unicast);
        auto* dns = placeChain<IP_ADAPTER_DNS_SERVER_ADDRESS>(arena, d.dnsServers);
        // All space for this adapter is reserved by now. Everything below writes through pointers
        // that are null while measuring.
        if (!arena.writing()) continue;

        std::memcpy(name, d.name.c_str(), d.name.size() + 1);
        std::memcpy(friendly, d.friendlyName.c_str(), (d.friendlyName.size() + 1) * sizeof(FriendlyChar));
        e->AdapterName = name;
        e->FriendlyName = friendly;
        e->FirstUnicastAddress = unicast;
        e->FirstDnsServerAddress = dns;
        // PhysicalAddress is a fixed array, so a longer hardware address is cut to fit and the
        // reported length is the cut one.
        const std::size_t hwLength = std::min<std::size_t>(d.physicalAddress.size(), MAX_ADAPTER_ADDRESS_LENGTH);
        std::copy_n(d.physicalAddress.begin(), hwLength, e->PhysicalAddress);
        e->PhysicalAddressLength = static_cast<ULONG>(hwLength);
        e->IfType = d.ifType;
        e->OperStatus = static_cast<IF_OPER_STATUS>(d.operStatus);
    }
    return arena.used();
}

std::uint32_t hostOrder(std::uint32_t networkOrder) {
    std::uint8_t b[4];
    std::memcpy(b, &networkOrder, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The inverse of hostOrder: 0xFFFFFF00 is stored as the bytes FF FF FF 00.
std::uint32_t networkOrder(std::uint32_t hostValue) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(hostValue >> 24), static_cast<std::uint8_t>(hostValue >> 16),
                               static_cast<std::uint8_t>(hostValue >> 8), static_cast<std::uint8_t>(hostValue)};
    std::uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

}  // namespace

// Meant to be called twice: a null buffer or a size that is too small puts the needed size in
// *size, and a second call with that much space writes the table. On success *size keeps the
// caller's value.
std::uint32_t writeAdapterTable(const std::vector<AdapterDescription>& adapters, void* buffer, std::uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    if (adapters.empty()) return ERROR_NO_DATA;
    // A null buffer passes this test as address 0, so the size query still works.
    if (reinterpret_cast<std::uintptr_t>(buffer) % alignof(IP_ADAPTER_ADDRESSES) != 0) return ERROR_INVALID_PARAMETER;
    const std::size_t needed = layoutTable(adapters, nullptr);
    if (needed > std::numeric_limits<std::uint32_t>::max()) return ERROR_NOT_ENOUGH_MEMORY;
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<std::uint32_t>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    layoutTable(adapters, static_cast<std::uint8_t*>(buffer));
    return NO_ERROR;
}

std::uint32_t writeIpAddrTable(const std::vector<Ipv4AddressRow>& rows, bool sortByAddress, void* buffer,
                               std::uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    if (reinterpret_cast<std::uintptr_t>(buffer) % alignof(MIB_IPADDRTABLE) != 0) return ERROR_INVALID_PARAMETER;
    // The table struct already holds one row: three rows add two more, and no rows still need the
    // whole struct.
    const std::size_t needed =
        sizeof(MIB_IPADDRTABLE) + (rows.size() > 1 ? rows.size() - 1 : 0) * sizeof(MIB_IPADDRROW);
    if (needed > std::numeric_limits<std::uint32_t>::max()) return ERROR_NOT_ENOUGH_MEMORY;
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<std::uint32_t>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Sorting pointers leaves the caller's rows untouched.
    std::vector<const Ipv4AddressRow*> order;
    order.reserve(rows.size());
    for (const Ipv4AddressRow& r : rows) order.push_back(&r);
    if (sortByAddress) {
        std::stable_sort(order.begin(), order.end(), [](const Ipv4AddressRow* a, const Ipv4AddressRow* b) {
            return hostOrder(a->address) < hostOrder(b->address);
        });
    }
    auto* table = new (buffer) MIB_IPADDRTABLE{};
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    // Rows past the first lie beyond the declared one-row array: address them
    // through the buffer, not through the array.
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer) + offsetof(MIB_IPADDRTABLE, table);
    for (const Ipv4AddressRow* r : order) {
        MIB_IPADDRROW row{};
        const unsigned prefix = std::min<unsigned>(r->prefixLength, 32);
        row.dwAddr = r->address;
        row.dwIndex = r->index;
        row.dwMask = networkOrder(prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix));
        row.dwBCastAddr = r->broadcast;
        row.dwReasmSize = 65535;
        row.wType = r->primary ? MIB_IPADDR_PRIMARY : 0;
        std::memcpy(out, &row, sizeof row);
        out += sizeof row;
    }
    return NO_ERROR;
}

}  // namespace platform
