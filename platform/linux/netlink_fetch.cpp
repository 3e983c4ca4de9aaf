// Fetching the kernel's link and address dumps over rtnetlink.
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/iphlpapi.h"
#include "platform/linux/netlink_adapters.h"

namespace platform::nl {

namespace {

// Large enough for the biggest message the kernel puts in a dump datagram
// (it sizes them to at most 32 KiB), so a reply is never truncated.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// A dump that stalls this long is given up, so a scan cannot hang.
constexpr int kReceiveTimeoutSeconds = 2;

struct SocketCloser {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

Socket openSocket(DumpError* error) {
    Socket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
        if (error != nullptr) error->error = errno;
        return nullptr;
    }
    timeval tv{kReceiveTimeoutSeconds, 0};
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Lets the kernel filter an address dump by link; a kernel without it
    // ignores the filter and the caller filters instead.
    const int on = 1;
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
    return nl;
}

// Sends one dump request and appends every message of the reply to out.
DumpStatus dump(mnl_socket* nl, std::uint16_t type, std::uint8_t family, std::uint32_t index, std::uint32_t seq,
                std::vector<std::uint8_t>& out, DumpError* error) {
    alignas(nlmsghdr) char request[512];
    nlmsghdr* nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    switch (type) {
    case RTM_GETLINK: {
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
        // The link statistics are most of a link message and are never read.
        mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
        break;
    }
    case RTM_GETADDR: {
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = family;
        ifa->ifa_index = index;
        break;
    }
    case RTM_GETROUTE: static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)))->rtm_family = family; break;
    default:  // RTM_GETNEXTHOP
        static_cast<nhmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nhmsg)))->nh_family = family;
        break;
    }
    const auto fail = [error](int err) {
        if (error != nullptr) error->error = err;
        return DumpStatus::Failed;
    };
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return fail(errno);

    const std::uint32_t portid = mnl_socket_get_portid(nl);
    auto buffer = std::make_unique<std::uint8_t[]>(kReceiveBufferSize);
    bool interrupted = false;
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buffer.get(), kReceiveBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) return DumpStatus::Overrun;
            return fail(errno);
        }
        int remaining = static_cast<int>(n);
        const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.get());
        const auto* const first = msg;
        for (; mnl_nlmsg_ok(msg, remaining); msg = mnl_nlmsg_next(msg, &remaining)) {
            if (msg->nlmsg_seq != seq || msg->nlmsg_pid != portid) continue;
            if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
            if (msg->nlmsg_type == NLMSG_ERROR) {
                int err = 0;
                if (mnl_nlmsg_get_payload_len(msg) >= sizeof(nlmsgerr)) {
                    err = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg))->error;
                }
                if (error != nullptr) error->refused = true;
                return fail(err);
            }
            if (msg->nlmsg_type == NLMSG_DONE) {
                const auto* begin = reinterpret_cast<const std::uint8_t*>(first);
                out.insert(out.end(), begin, reinterpret_cast<const std::uint8_t*>(msg));
                return interrupted ? DumpStatus::Interrupted : DumpStatus::Complete;
            }
        }
        if (n == 0) return fail(0);
        out.insert(out.end(), buffer.get(), buffer.get() + (n - remaining));
    }
}

}  // namespace

std::string DumpError::text() const {
    if (error == 0) return "the kernel's answer ended early";
    return std::strerror(error);
}

DumpSocket::~DumpSocket() { reset(); }

void DumpSocket::reset() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
}

bool DumpSocket::ensureOpen(DumpError* error) {
    if (nl_ != nullptr) return true;
    nl_ = openSocket(error).release();
    return nl_ != nullptr;
}

DumpStatus DumpSocket::run(std::uint16_t type, std::uint8_t family, std::uint32_t index, std::vector<std::uint8_t>& out,
                           DumpError* error) {
    if (!ensureOpen(error)) return DumpStatus::Failed;
    const DumpStatus st = dump(nl_, type, family, index, ++seq_, out, error);
    // Whatever was left of a broken reply must not reach the next dump.
    if (st == DumpStatus::Overrun || st == DumpStatus::Failed) reset();
    return st;
}

DumpStatus DumpSocket::links(std::vector<std::uint8_t>& out, DumpError* error) {
    return run(RTM_GETLINK, AF_UNSPEC, 0, out, error);
}

DumpStatus DumpSocket::addresses(std::uint8_t family, std::uint32_t index, std::vector<std::uint8_t>& out,
                                 DumpError* error) {
    return run(RTM_GETADDR, family, index, out, error);
}

DumpStatus DumpSocket::routes(std::uint8_t family, std::vector<std::uint8_t>& out, DumpError* error) {
    return run(RTM_GETROUTE, family, 0, out, error);
}

DumpStatus DumpSocket::nexthops(std::vector<std::uint8_t>& out, DumpError* error) {
    return run(RTM_GETNEXTHOP, AF_UNSPEC, 0, out, error);
}

std::uint32_t fetchWithRetry(const DumpAttempt& attempt, int maxAttempts, Snapshot& out) {
    for (int i = 0; i < maxAttempts; ++i) {
        Snapshot snapshot;
        const DumpStatus status = attempt(snapshot);
        if (status == DumpStatus::Complete) {
            out = std::move(snapshot);
            return NO_ERROR;
        }
        if (status == DumpStatus::Failed) return ERROR_GEN_FAILURE;
        // Interrupted or overrun: what came back is incomplete; ask again.
    }
    return ERROR_GEN_FAILURE;
}

std::uint32_t fetchSnapshot(bool wantLinks, std::uint8_t family, Snapshot& out) {
    return fetchWithRetry(
        [&](Snapshot& s) {
            // A fresh socket per attempt: nothing of an overrun or an
            // abandoned reply can leak into the next one.
            Socket nl = openSocket(nullptr);
            if (!nl) return DumpStatus::Failed;
            std::uint32_t seq = 1;
            if (wantLinks) {
                const DumpStatus st = dump(nl.get(), RTM_GETLINK, AF_UNSPEC, 0, seq++, s.links, nullptr);
                if (st != DumpStatus::Complete) return st;
            }
            return dump(nl.get(), RTM_GETADDR, family, 0, seq, s.addresses, nullptr);
        },
        kDumpAttempts, out);
}

}  // namespace platform::nl
