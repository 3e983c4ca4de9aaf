// The adapter table kept from rtnetlink notifications.
#include "platform/linux/kept_table.h"

#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::nl {

namespace {

// The longest link-layer address the kernel keeps (MAX_ADDR_LEN).
constexpr std::uint32_t kMaxAddressLength = 32;

// Sends the dumps to one DumpSocket and keeps one descriptor for driver queries, opened on the
// first query and closed with the object. Nothing here locks: KeptAdapterTable calls it with mu_
// held.
class KernelOfThisNamespace final : public TableKernel {
public:
    ~KernelOfThisNamespace() override {
        if (ethtoolFd_ >= 0) ::close(ethtoolFd_);
    }
    DumpStatus links(std::vector<std::uint8_t>& out, DumpError* error) override { return dumps_.links(out, error); }
    DumpStatus ipv4Addresses(std::uint32_t index, std::vector<std::uint8_t>& out, DumpError* error) override {
        return dumps_.addresses(AF_INET, index, out, error);
    }
    bool permanentAddress(const std::string& name, std::vector<std::uint8_t>& out) override {
        // IFNAMSIZ is 16 and counts the closing zero, so 15 characters is the longest name that
        // fits; the zeroed ifreq below then supplies that zero.
        if (name.empty() || name.size() >= IFNAMSIZ) return false;
        // One socket for every query, not one per adapter.
        if (ethtoolFd_ < 0) ethtoolFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ethtoolFd_ < 0) ethtoolFd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        if (ethtoolFd_ < 0) return false;
        // ethtool_perm_addr ends in a flexible array: the address follows its
        // header in the same buffer.
        alignas(ethtool_perm_addr) std::uint8_t request[sizeof(ethtool_perm_addr) + kMaxAddressLength] = {};
        // The size field goes in as the room after the header and comes back as the length of the
        // address, 6 for Ethernet. The bound on n below keeps the copy inside the buffer.
        const ethtool_perm_addr header{ETHTOOL_GPERMADDR, kMaxAddressLength};
        std::memcpy(request, &header, sizeof header);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.data(), name.size());
        ifr.ifr_data = reinterpret_cast<char*>(request);
        if (ioctl(ethtoolFd_, SIOCETHTOOL, &ifr) < 0) return false;
        ethtool_perm_addr answer;
        std::memcpy(&answer, request, sizeof answer);
        const std::size_t n = std::min<std::uint32_t>(answer.size, kMaxAddressLength);
        const std::uint8_t* data = request + sizeof(ethtool_perm_addr);
        out.assign(data, data + n);
        return true;
    }

private:
    DumpSocket dumps_;
    int ethtoolFd_ = -1;
};

// The IPv4 messages of one link in a run of address messages, in order.
std::vector<AddressRecord> ipv4Of(const std::vector<std::uint8_t>& bytes, std::uint32_t index) {
    std::vector<AddressRecord> out;
    forEachMessage(bytes, [&](const nlmsghdr* nlh) {
        AddressRecord a;
        if (nlh->nlmsg_type == RTM_NEWADDR && parseAddress(nlh, a) && a.family == AF_INET && a.index == index) {
            out.push_back(a);
        }
    });
    return out;
}

// Its lock is apart from the tables' own. The functions below call only view() under it, which
// reads a constant and takes no lock, so holding m never means waiting for a table busy with a
// dump.
struct Registry {
    std::mutex m;
    std::vector<std::shared_ptr<KeptAdapterTable>> tables;  // guarded by m
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: the service's threads may outlive statics
    return *r;
}

}  // namespace

std::unique_ptr<TableKernel> makeTableKernel() { return std::make_unique<KernelOfThisNamespace>(); }

KeptAdapterTable::KeptAdapterTable(std::unique_ptr<TableKernel> kernel, std::uint64_t view)
    : kernel_(std::move(kernel)), view_(view) {}

// Compares records and address lists, order included, but leaves out orderUnknown and the kept
// driver answers. Both maps are sorted by index and of equal size, so walking them in step pairs
// the links.
bool KeptAdapterTable::sameView(const std::map<std::uint32_t, Link>& a, const std::map<std::uint32_t, Link>& b,
                                bool withFriendlyNames) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        LinkRecord left = i->second.record;
        // Copying the other side's name makes this one field equal, so an alias change alone is no
        // difference.
        if (!withFriendlyNames) left.friendlyName = j->second.record.friendlyName;
        if (i->first != j->first || !(left == j->second.record) || i->second.ipv4 != j->second.ipv4) return false;
    }
    return true;
}

// Both dumps go into local buffers and the new map is built aside, so an early return leaves the
// old table whole. The lock is held throughout, so notifications passed to apply wait and land on
// the new contents.
DumpStatus KeptAdapterTable::reload(bool* differs, DumpError* error, bool* missed) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint8_t> linkBytes;
    const DumpStatus linksStatus = kernel_->links(linkBytes, error);
    if (linksStatus == DumpStatus::Overrun || linksStatus == DumpStatus::Failed) return linksStatus;
    std::vector<std::uint8_t> addressBytes;
    const DumpStatus addressStatus = kernel_->ipv4Addresses(0, addressBytes, error);
    if (addressStatus == DumpStatus::Overrun || addressStatus == DumpStatus::Failed) return addressStatus;

    std::map<std::uint32_t, Link> fresh;
    forEachMessage(linkBytes, [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != RTM_NEWLINK) return;
        LinkRecord record;
        if (!parseLink(nlh, record)) return;
        Link& link = fresh[record.index];  // a repeated index: the later message wins
        link = Link{};
        link.record = std::move(record);
    });
    forEachMessage(addressBytes, [&](const nlmsghdr* nlh) {
        AddressRecord a;
        if (nlh->nlmsg_type != RTM_NEWADDR || !parseAddress(nlh, a) || a.family != AF_INET) return;
        // A link made between the two dumps has addresses but no entry here; they are dropped.
        if (auto it = fresh.find(a.index); it != fresh.end()) it->second.ipv4.push_back(a);
    });
    // The driver's answer stays with the device it came from.
    for (auto& [index, link] : fresh) {
        auto old = links_.find(index);
        if (old != links_.end() && old->second.record.name == link.record.name) {
            link.permanentQueried = old->second.permanentQueried;
            link.permanentAnswer = old->second.permanentAnswer;
        }
    }
    // Both comparisons need the old links_, so they come before the move. A first load reports
    // differs true and missed false, since there was no earlier table to have missed a change.
    if (differs != nullptr) *differs = !loaded_ || !sameView(links_, fresh, true);
    if (missed != nullptr) *missed = loaded_ && !sameView(links_, fresh, false);
    links_ = std::move(fresh);
    byName_.clear();
    for (const auto& [index, link] : links_) byName_[link.record.name] = index;
    loaded_ = true;
    const bool interrupted = linksStatus == DumpStatus::Interrupted || addressStatus == DumpStatus::Interrupted;
    // Only a complete dump clears this request. The new links also start with orderUnknown false,
    // as the dump gave their addresses in the kernel's order.
    wantsReload_ = interrupted;
    return interrupted ? DumpStatus::Interrupted : DumpStatus::Complete;
}

bool KeptAdapterTable::apply(const void* data, std::size_t length, unsigned* ignored) {
    std::lock_guard<std::mutex> lock(mu_);
    bool changed = false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t offset = 0;
    // The same unsigned length checks as the dump interpreter.
    while (offset + sizeof(nlmsghdr) <= length) {
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes + offset);
        const std::size_t size = nlh->nlmsg_len;
        // A length shorter than a header would stall or misplace the walk, and one beyond the
        // datagram would read past its end. Either ends the walk, with the earlier messages
        // already applied.
        if (size < sizeof(nlmsghdr) || size > length - offset) break;
        if (applyOne(nlh)) {
            changed = true;
        } else if (ignored != nullptr) {
            ++*ignored;
        }
        // Messages start on 4-byte bounds: one of 30 bytes puts the next at 32. Padding may carry
        // offset past length, which the loop condition then catches.
        offset += MNL_ALIGN(size);
    }
    return changed;
}

bool KeptAdapterTable::applyOne(const nlmsghdr* nlh) {
    switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        // A bridge tells of its ports in AF_BRIDGE messages, a port leaving
        // it with a RTM_DELLINK: the link itself stays.
        if (ifi->ifi_family != AF_UNSPEC || ifi->ifi_index <= 0) return false;
        const auto index = static_cast<std::uint32_t>(ifi->ifi_index);
        auto it = links_.find(index);
        if (nlh->nlmsg_type == RTM_DELLINK) {
            if (it == links_.end()) return false;
            // The name may already belong to another link: if link 5 has taken the name still
            // recorded for link 2, deleting 2 must leave the entry for 5.
            if (auto n = byName_.find(it->second.record.name); n != byName_.end() && n->second == index) {
                byName_.erase(n);
            }
            links_.erase(it);
            return true;
        }
        LinkRecord record;
        if (!parseLink(nlh, record)) return false;
        if (it == links_.end()) {
            byName_[record.name] = index;
            links_[index].record = std::move(record);
            return true;
        }
        if (it->second.record == record) return false;  // statistics, MTU, flags the table does not show
        if (it->second.record.name != record.name) {
            if (auto n = byName_.find(it->second.record.name); n != byName_.end() && n->second == index) {
                byName_.erase(n);
            }
            byName_[record.name] = index;
        }
        // Only the record is replaced, so the addresses and the driver's answer survive a rename
        // or a state change.
        it->second.record = std::move(record);
        return true;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        AddressRecord a;
        if (!parseAddress(nlh, a) || a.family != AF_INET) return false;
        auto link = links_.find(a.index);
        if (link == links_.end()) return false;
        std::vector<AddressRecord>& list = link->second.ipv4;
        auto same = std::find_if(list.begin(), list.end(), [&](const AddressRecord& b) { return b.sameAddress(a); });
        if (nlh->nlmsg_type == RTM_DELADDR) {
            if (same == list.end()) return false;
            list.erase(same);  // the others keep their order
            return true;
        }
        if (same != list.end()) {
            if (*same == a) return false;  // a lifetime refreshed
            // A secondary promoted to primary moves in the kernel's list.
            if (same->secondary != a.secondary && list.size() > 1) link->second.orderUnknown = true;
            *same = a;
            return true;
        }
        // A single address has only one order. With A present, B may belong before or after it, so
        // the append is provisional until settleOrders asks the kernel.
        if (!list.empty()) link->second.orderUnknown = true;
        list.push_back(a);
        return true;
    }
    default: return false;
    }
}

// Both readers call this before they walk the addresses, so a marked link costs one query however
// many notifications marked it.
void KeptAdapterTable::settleOrders() {
    for (auto& [index, link] : links_) {
        if (!link.orderUnknown) continue;
        std::vector<std::uint8_t> bytes;
        const DumpStatus st = kernel_->ipv4Addresses(index, bytes, nullptr);
        if (st == DumpStatus::Complete) {
            link.ipv4 = ipv4Of(bytes, index);
        } else {
            // Keep the order the notifications gave; a full dump settles it.
            wantsReload_ = true;
        }
        // Cleared on failure too, so later reads do not repeat the query unless another message
        // marks the link; wantsReload_ carries the need on.
        link.orderUnknown = false;
    }
}

void KeptAdapterTable::setResolverWatched(bool watched) {
    std::lock_guard<std::mutex> lock(mu_);
    resolverWatched_ = watched;
}

void KeptAdapterTable::resolverChanged() {
    std::lock_guard<std::mutex> lock(mu_);
    // A count rather than a flag, so a change during a read of the files is not lost. It starts at
    // 1 with resolverRead_ at 0, which makes the first read load them.
    ++resolverChanges_;
}

void KeptAdapterTable::refreshResolver(std::unique_lock<std::mutex>& lock) {
    if (resolverWatched_ && resolverRead_ == resolverChanges_) return;
    // Taken before unlocking: if the count goes from 2 to 3 while the files are read,
    // resolverRead_ becomes 2, and the next call reads them again.
    const std::uint64_t seen = resolverChanges_;
    // The files are read without the lock: the change source's thread
    // applies notifications meanwhile.
    lock.unlock();
    ResolverConfig fresh = readResolverConfig();
    lock.lock();
    resolver_ = std::move(fresh);
    resolverRead_ = seen;
}

bool KeptAdapterTable::loaded() const {
    std::lock_guard<std::mutex> lock(mu_);
    return loaded_;
}

bool KeptAdapterTable::wantsReload() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wantsReload_;
}

std::vector<AdapterDescription> KeptAdapterTable::adapters() {
    std::unique_lock<std::mutex> lock(mu_);
    // This comes first because it may let go of the lock: links changed and addresses marked
    // meanwhile are then settled and described under one unbroken hold.
    refreshResolver(lock);
    settleOrders();
    std::vector<AdapterDescription> out;
    out.reserve(links_.size());
    for (const auto& [index, link] : links_) {
        AdapterDescription& d = out.emplace_back(describeLink(link.record, resolver_));
        d.unicast.reserve(link.ipv4.size());
        for (const AddressRecord& a : link.ipv4) d.unicast.push_back(unicastOf(a));
    }
    return out;
}

std::vector<Ipv4AddressRow> KeptAdapterTable::ipv4Rows() {
    std::lock_guard<std::mutex> lock(mu_);
    settleOrders();
    std::vector<Ipv4AddressRow> rows;
    for (const auto& [index, link] : links_) {
        for (const AddressRecord& a : link.ipv4) rows.push_back(rowOf(a));
    }
    return rows;
}

bool KeptAdapterTable::hasLink(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return byName_.contains(name);
}

KeptAdapterTable::Permanent KeptAdapterTable::permanentAddress(const std::string& name,
                                                               std::vector<std::uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto n = byName_.find(name);
    if (n == byName_.end()) return Permanent::UnknownLink;
    // at() finds the link because applyOne and reload keep byName_ in step with links_: an entry
    // goes when its link is deleted or renamed.
    Link& link = links_.at(n->second);
    if (!link.record.permanentAddress.empty()) {
        out = link.record.permanentAddress;
        return Permanent::Known;
    }
    // The answer is kept, a refusal as -1, so repeated calls do not go back to the driver.
    if (link.permanentQueried == 0) {
        link.permanentQueried = kernel_->permanentAddress(name, link.permanentAnswer) ? 1 : -1;
    }
    if (link.permanentQueried < 0) return Permanent::Refused;
    out = link.permanentAnswer;
    return Permanent::Known;
}

void publishTable(const std::shared_ptr<KeptAdapterTable>& table) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    // Drops the table itself, if published before, and an older one of the same namespace, which
    // keeps at most one per view. Callers still holding the old one keep it alive by their
    // shared_ptr.
    std::erase_if(r.tables, [&](const auto& t) { return t == table || t->view() == table->view(); });
    r.tables.push_back(table);
}

void withdrawTable(const KeptAdapterTable* table) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    // Matched by address, not by view: when B has replaced A for a namespace, a late withdrawal of
    // A leaves B in place.
    std::erase_if(r.tables, [&](const auto& t) { return t.get() == table; });
}

std::shared_ptr<KeptAdapterTable> tableForView(std::uint64_t view) {
    // osAdapterView gives 0 when it cannot read the namespace, so 0 must not match a table
    // published with that same value.
    if (view == 0) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    for (const auto& t : r.tables) {
        if (t->view() == view) return t;
    }
    return nullptr;
}

}  // namespace platform::nl
