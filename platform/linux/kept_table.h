// The adapter table kept from the kernel's notifications.
//
// One dump fills it; from then on the link and IPv4 address notifications
// that the change source reads are applied to it as they come, so that a scan
// reads this table instead of dumping the kernel's. It is dumped again only to
// recover: when the notification socket overflowed (ENOBUFS: we cannot know
// what was lost), when a dump came back interrupted (retried once the
// notifications go quiet), and now and then as a check, which should never
// find a difference.
//
// What it shows is what interpretAdapters and interpretIpv4Rows make of a
// fresh dump of the same kernel state, with two differences: the unicast
// chains hold the IPv4 addresses alone, since the scan makes records of IPv4
// addresses only (a caller that asks for IPv6 addresses gets a fresh dump);
// and a link's new alias (the friendly name) shows only with the link's next
// notification or the next check, since the kernel sends none for it.
//
// The kernel puts a new IPv4 address of a link that has others at a place of
// its choosing (by scope, primary before secondary, promotions), and records
// follow that order. So a link whose addresses were added to or promoted is
// marked, and its addresses alone are asked for again, in the kernel's order,
// when the table is next read: one small dump per changed link and read,
// never one of the whole table.
//
// Thread rules: every member takes the table's own lock; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/netlink_adapters.h"

namespace platform::nl {

// What the table asks of the kernel besides the notifications it is given.
class TableKernel {
public:
    virtual ~TableKernel() = default;
    virtual DumpStatus links(std::vector<std::uint8_t>& out, DumpError* error) = 0;
    // IPv4 address messages; index 0: of every link, else of that link (more
    // may come back: the table keeps only that link's).
    virtual DumpStatus ipv4Addresses(std::uint32_t index, std::vector<std::uint8_t>& out, DumpError* error) = 0;
    // The driver's permanent address (ethtool), for a link whose messages
    // carry none. false: the device refuses the query.
    virtual bool permanentAddress(const std::string& name, std::vector<std::uint8_t>& out) = 0;
};

// The kernel of the calling thread's network namespace. Its sockets are made
// on first use and kept, in the namespace of the thread that first uses them.
std::unique_ptr<TableKernel> makeTableKernel();

class KeptAdapterTable {
public:
    // view: the network namespace the table describes (osAdapterView()).
    KeptAdapterTable(std::unique_ptr<TableKernel> kernel, std::uint64_t view);

    // Replaces the contents with a full dump. Interrupted still installs what
    // came back (the notifications that follow correct it) but leaves the
    // table wanting another dump; Overrun and Failed change nothing.
    // *differs: whether what the table shows changed; *missed: whether it
    // changed in what notifications tell of (all but the friendly names: the
    // kernel tells nobody when a link's alias changes).
    DumpStatus reload(bool* differs, DumpError* error, bool* missed = nullptr);

    // Applies the messages of one notification datagram. Messages of other
    // kinds, of other families (bridge ports, IPv6), malformed ones and those
    // that change nothing the table shows (statistics, lifetimes, flags the
    // scan does not read) are ignored and counted in *ignored.
    // True when something the table shows changed.
    bool apply(const void* data, std::size_t length, unsigned* ignored);

    // The resolver files changed (their watch fired): read them again at the
    // next read. Without a watch they are read at every read.
    void setResolverWatched(bool watched);
    void resolverChanged();

    bool loaded() const;
    // A dump came back interrupted or a link's addresses could not be asked
    // for: the table wants a full dump once the notifications go quiet.
    bool wantsReload() const;
    std::uint64_t view() const { return view_; }

    std::vector<AdapterDescription> adapters();
    std::vector<Ipv4AddressRow> ipv4Rows();

    bool hasLink(const std::string& name);
    enum class Permanent { UnknownLink, Refused, Known };
    // From the link's IFLA_PERM_ADDRESS, else from one ethtool query per link
    // whose answer is kept while the link lives.
    Permanent permanentAddress(const std::string& name, std::vector<std::uint8_t>& out);

private:
    struct Link {
        LinkRecord record;
        std::vector<AddressRecord> ipv4;  // in the kernel's order, unless orderUnknown
        bool orderUnknown = false;
        int permanentQueried = 0;  // 0: not yet, 1: answered, -1: refused
        std::vector<std::uint8_t> permanentAnswer;
    };
    bool applyOne(const nlmsghdr* nlh);  // under mu_
    void settleOrders();                 // under mu_
    void refreshResolver(std::unique_lock<std::mutex>& lock);
    static bool sameView(const std::map<std::uint32_t, Link>& a, const std::map<std::uint32_t, Link>& b,
                         bool withFriendlyNames);

    const std::unique_ptr<TableKernel> kernel_;  // used under mu_
    const std::uint64_t view_;
    mutable std::mutex mu_;
    std::map<std::uint32_t, Link> links_;                    // guarded by mu_
    std::unordered_map<std::string, std::uint32_t> byName_;  // guarded by mu_
    bool loaded_ = false;                                    // guarded by mu_
    bool wantsReload_ = false;                               // guarded by mu_
    ResolverConfig resolver_;                                // guarded by mu_
    bool resolverWatched_ = false;                           // guarded by mu_
    std::uint64_t resolverChanges_ = 1;                      // guarded by mu_
    std::uint64_t resolverRead_ = 0;                         // guarded by mu_: changes seen by the last read
};

// The tables of this process, at most one per network namespace: the scan and
// the device queries of a thread in that namespace use it while it is loaded.
void publishTable(const std::shared_ptr<KeptAdapterTable>& table);
void withdrawTable(const KeptAdapterTable* table);
std::shared_ptr<KeptAdapterTable> tableForView(std::uint64_t view);

}  // namespace platform::nl
