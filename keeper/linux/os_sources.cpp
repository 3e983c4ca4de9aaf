// The keeper's sources on Linux: rtnetlink dumps for the tables, and
// rtnetlink groups plus inotify for their changes.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "keeper/keeper.h"
#include "keeper/linux/route_view.h"
#include "platform/iphlpapi.h"
#include "platform/linux/file_watch.h"
#include "platform/linux/netlink_adapters.h"
#include "state/shared_net_info.h"

#ifndef RTNLGRP_NEXTHOP
#define RTNLGRP_NEXTHOP 32
#endif

namespace keeper {

namespace linux_view {

bool fetchDumps(Dumps& out) {
    for (int attempt = 0; attempt < platform::nl::kDumpAttempts; ++attempt) {
        Dumps d;
        platform::nl::Snapshot snapshot;
        if (platform::nl::fetchSnapshot(true, AF_UNSPEC, snapshot) != NO_ERROR) return false;
        d.links = std::move(snapshot.links);
        d.addresses = std::move(snapshot.addresses);
        // A fresh socket per attempt: nothing of an abandoned reply can leak
        // into the next one.
        platform::nl::DumpSocket nl;
        platform::nl::DumpError error;
        using platform::nl::DumpStatus;
        DumpStatus r = nl.routes(AF_INET, d.routes, &error);
        if (r == DumpStatus::Complete) r = nl.routes(AF_INET6, d.routes, &error);
        if (r == DumpStatus::Complete) {
            r = nl.nexthops(d.nexthops, &error);
            // A kernel without nexthop objects refuses their dump.
            if (r == DumpStatus::Failed && error.refused) {
                d.nexthops.clear();
                r = DumpStatus::Complete;
            }
        }
        if (r == DumpStatus::Failed) return false;
        if (r == DumpStatus::Complete) {
            out = std::move(d);
            return true;
        }
    }
    return false;
}

}  // namespace linux_view

namespace {

// How often the event thread looks whether the published address, which
// its kernel filter names, has changed without a notification passing.
constexpr int kFilterCheckMs = 1000;

class LinuxNetworkSource final : public NetworkSource {
public:
    bool read(std::uint32_t localIpv4, NetworkFields& out) override {
        linux_view::Dumps dumps;
        if (!linux_view::fetchDumps(dumps)) return false;
        const std::uint32_t index = linux_view::interfaceOf(dumps, localIpv4);
        out = linux_view::interpret(
            dumps, localIpv4, index != 0 ? linux_view::serversOf(index) : std::vector<platform::AdapterAddress>{});
        return true;
    }
};

// Links, addresses and routes of both families and nexthop objects from
// rtnetlink; the zone file and the resolver files from inotify.
class LinuxEventSource final : public EventSource {
public:
    ~LinuxEventSource() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        if (nl_ != nullptr) mnl_socket_close(nl_);
        if (stopFd_ >= 0) close(stopFd_);
    }

    bool start(std::function<void()> changed, std::string* why) override {
        nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
        constexpr unsigned kGroups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (nl_ == nullptr || mnl_socket_bind(nl_, kGroups, MNL_SOCKET_AUTOPID) < 0) {
            if (why != nullptr) *why = std::string("rtnetlink notifications: ") + std::strerror(errno);
            return false;
        }
        // The bind mask has no RTMGRP_ name for the nexthop group: joined as
        // a membership. Deleting a nexthop object removes its routes without
        // a route message, so its events matter.
        const int group = RTNLGRP_NEXTHOP;
        setsockopt(mnl_socket_get_fd(nl_), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
        const int size = 1 << 20;
        if (setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            if (why != nullptr) *why = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        if (files_.valid()) {
            // /etc/localtime is replaced by a rename into /etc: the
            // directory is watched, not the file.
            files_.watchName("/etc", "localtime");
            const char* resolvConf = std::getenv("LINKMOND_RESOLV_CONF");
            files_.watchFile(resolvConf != nullptr && *resolvConf != '\0' ? resolvConf : "/etc/resolv.conf");
            const char* netifEnv = std::getenv("LINKMOND_RESOLVED_NETIF_DIR");
            const std::string netif = netifEnv != nullptr ? netifEnv : "/run/systemd/resolve/netif";
            if (!netif.empty()) {
                files_.watchName(netif, "");
                const auto slash = netif.rfind('/');
                if (slash != std::string::npos && slash > 0) files_.watchName(netif.substr(0, slash), "resolv.conf");
            }
        }
        changed_ = std::move(changed);
        if (SharedNetInfo* info = getSharedNetInfo()) filterFor(loadSharedField(info->localIpv4.s_addr));
        thread_ = std::thread([this] { run(); });
        return true;
    }

private:
    // The same choice made by the kernel before a notification is queued: a
    // storm of changes that cannot matter (addresses added to the adapter
    // by the thousand, their local routes) then costs this process nothing.
    // Renewed whenever the published address changes; where a message's
    // layout is not the usual one, it is let through to matters().
    void filterFor(std::uint32_t published) {
        if (nl_ == nullptr || (filterInstalled_ && published == filteredFor_)) return;
        constexpr std::uint32_t kHeader = NLMSG_HDRLEN;
        auto stmt = [](std::uint16_t code, std::uint32_t k) { return sock_filter BPF_STMT(code, k); };
        auto jump = [](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
            return sock_filter BPF_JUMP(code, k, jt, jf);
        };
        // Loads of 16 and 32 bits read network order: the host-order type
        // compares as htons of itself, the address as ntohl.
        const sock_filter program[] = {
            /* 0 */ stmt(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
            /* 1 */ jump(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 4, 0),
            /* 2 */ jump(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELROUTE), 3, 0),
            /* 3 */ jump(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWADDR), 7, 0),
            /* 4 */ jump(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELADDR), 6, 0),
            /* 5 */ stmt(BPF_RET | BPF_K, 0xFFFFFFFF),  // links, nexthops, the rest
                                                        // Routes: a default of the main table.
            /* 6 */ stmt(BPF_LD | BPF_B | BPF_ABS, kHeader + offsetof(rtmsg, rtm_dst_len)),
            /* 7 */ jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 10),
            /* 8 */ stmt(BPF_LD | BPF_B | BPF_ABS, kHeader + offsetof(rtmsg, rtm_table)),
            /* 9 */ jump(BPF_JMP | BPF_JEQ | BPF_K, RT_TABLE_MAIN, 7, 0),
            /* 10 */ jump(BPF_JMP | BPF_JEQ | BPF_K, RT_TABLE_COMPAT, 6, 7),  // the id is in RTA_TABLE
            // Addresses: IPv6 ones, and the published IPv4 one (the first
            // attribute, IFA_ADDRESS, as the kernel writes it).
            /* 11 */ stmt(BPF_LD | BPF_B | BPF_ABS, kHeader + offsetof(ifaddrmsg, ifa_family)),
            /* 12 */ jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 4),
            /* 13 */ stmt(BPF_LD | BPF_H | BPF_ABS, kHeader + NLMSG_ALIGN(sizeof(ifaddrmsg)) + 2),
            /* 14 */ jump(BPF_JMP | BPF_JEQ | BPF_K, htons(IFA_ADDRESS), 0, 2),
            /* 15 */ stmt(BPF_LD | BPF_W | BPF_ABS, kHeader + NLMSG_ALIGN(sizeof(ifaddrmsg)) + 4),
            /* 16 */ jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(published), 0, 1),
            /* 17 */ stmt(BPF_RET | BPF_K, 0xFFFFFFFF),
            /* 18 */ stmt(BPF_RET | BPF_K, 0),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                        const_cast<sock_filter*>(program)};
        // Without a filter every notification still reaches matters().
        filterInstalled_ = setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
        filteredFor_ = published;
    }

    template <class Fn>
    static void forEachAttr(const nlmsghdr* msg, std::size_t headerSize, Fn&& fn) {
        const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(msg, headerSize));
        const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(msg));
        while (mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)))) {
            fn(attr);
            attr = mnl_attr_next(attr);
        }
    }

    // Whether a notification can change a field the keeper keeps: not an
    // IPv4 address other than the published one (its prefix is the only one
    // that counts), nor a route of another table or to somewhere other than
    // the default. Links, IPv6 addresses and nexthop objects always count.
    static bool matters(const nlmsghdr* msg, std::uint32_t published) {
        if (msg->nlmsg_type == RTM_NEWADDR || msg->nlmsg_type == RTM_DELADDR) {
            if (msg->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifaddrmsg))) return true;
            const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
            if (ifa->ifa_family != AF_INET) return true;
            std::uint32_t local = 0;
            bool have = false;
            forEachAttr(msg, sizeof(ifaddrmsg), [&](const nlattr* attr) {
                const auto type = mnl_attr_get_type(attr);
                if ((type == IFA_LOCAL || (type == IFA_ADDRESS && !have)) && mnl_attr_get_payload_len(attr) == 4) {
                    std::memcpy(&local, mnl_attr_get_payload(attr), 4);
                    have = true;
                }
            });
            return !have || local == published;
        }
        if (msg->nlmsg_type == RTM_NEWROUTE || msg->nlmsg_type == RTM_DELROUTE) {
            if (msg->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg))) return true;
            const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
            if (rt->rtm_dst_len != 0) return false;
            std::uint32_t table = rt->rtm_table;
            forEachAttr(msg, sizeof(rtmsg), [&](const nlattr* attr) {
                if (mnl_attr_get_type(attr) == RTA_TABLE && mnl_attr_get_payload_len(attr) == 4)
                    std::memcpy(&table, mnl_attr_get_payload(attr), 4);
            });
            return table == RT_TABLE_MAIN;
        }
        return true;
    }

    bool readNetlink() {
        bool any = false;
        SharedNetInfo* info = getSharedNetInfo();
        const std::uint32_t published = info != nullptr ? loadSharedField(info->localIpv4.s_addr) : 0;
        filterFor(published);
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(nl_), buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n > 0) {
                int remaining = static_cast<int>(n);
                for (const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer_); mnl_nlmsg_ok(msg, remaining);
                     msg = mnl_nlmsg_next(msg, &remaining))
                    if (!any && matters(msg, published)) any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ENOBUFS) {
                any = true;  // lost some: look anyway
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
            // The socket broke: the poll goes on alone.
            mnl_socket_close(nl_);
            nl_ = nullptr;
            return any;
        }
    }

    bool readInotify() {
        const platform::linux_watch::FileWatch::Seen seen = files_.read();
        return seen.changed || seen.overflowed;
    }

    void run() {
        for (;;) {
            // The service may have published another address since.
            if (SharedNetInfo* info = getSharedNetInfo()) filterFor(loadSharedField(info->localIpv4.s_addr));
            pollfd fds[3] = {{stopFd_, POLLIN, 0},
                             {nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1, POLLIN, 0},
                             {files_.fd(), POLLIN, 0}};
            const int n = poll(fds, 3, kFilterCheckMs);
            if (n < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) != 0) return;
            if (n <= 0) continue;
            bool changed = false;
            if (nl_ != nullptr && fds[1].revents != 0) changed |= readNetlink();
            if (fds[2].revents != 0) changed |= readInotify();
            if (changed) changed_();
        }
    }

    std::function<void()> changed_;
    mnl_socket* nl_ = nullptr;
    platform::linux_watch::FileWatch files_;
    int stopFd_ = -1;
    bool filterInstalled_ = false;
    std::uint32_t filteredFor_ = 0;
    alignas(nlmsghdr) char buffer_[64 * 1024];
    std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkSource> makeOsNetworkSource() { return std::make_unique<LinuxNetworkSource>(); }
std::unique_ptr<EventSource> makeOsEventSource() { return std::make_unique<LinuxEventSource>(); }

}  // namespace keeper
