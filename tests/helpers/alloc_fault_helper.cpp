// A process whose allocations can be made to fail, for the tests of what the
// library does when memory runs out in a host.
//
//   alloc_fault_helper record <n>
//       Opens the shared record through the status queries while the n-th
//       and every later allocation of this thread fails; then, with
//       allocations working again, checks that the named-object mutex is free
//       and that the record opens with its initial values. Prints one line:
//         "ok <count>"   count: allocations asked for while failing was armed
//                        (fewer than n: no failure was injected)
//         "fail <why>"
//
//   alloc_fault_helper scan <n>
//       Scans a table of its own, then scans a changed table while the n-th
//       and every later allocation of this thread fails. A scan that fails
//       (it throws or cannot read the table) must leave the adapter list as
//       it was and its lock free; the next scan then sees the change. Prints "ok <count>" or "fail <why>" as
//       above.
//
//   alloc_fault_helper group-accept <n>
//       Joins a group, then makes the n-th and every later allocation of the
//       group receiver thread fail while another connection arrives and
//       sends one message. The receiver must survive it: with allocations
//       working again, a message from a new poster is delivered. Prints
//       "ok <count>" or "fail <why>" as above.
//
//   alloc_fault_helper mac <n>
//       Asks for the machine's hardware address while the n-th and every
//       later allocation of this thread fails, then again with allocations
//       working: the second answer must be the machine's own address (that
//       of the link the rule picks), not what the failing call could find.
//       Prints "ok <count>" or "fail <why>" as above.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapter_info.h"
#include "platform/adapter_calls.h"
#include "platform/adapter_source.h"
#include "host/common/group_wire.h"
#include "platform/linux/sys_mac.h"
#include "platform/log.h"
#include "platform/sys_mac.h"
#include "host/named_object.h"
#include "host/runtime.h"
#include "host/thread_group.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"

namespace {

thread_local bool t_armed = false;
thread_local long t_count = 0;
thread_local long t_failFrom = 0;

// Failing armed for another thread than the caller's (the group receiver).
std::atomic<std::thread::id> g_armedThread{};
std::atomic<long> g_count{0};
std::atomic<long> g_failFrom{0};

bool failNow() {
    if (t_armed) return ++t_count >= t_failFrom;
    if (g_armedThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return g_count.fetch_add(1) + 1 >= g_failFrom.load();
    }
    return false;
}

}  // namespace

// The replaced global allocation functions pair malloc with free; GCC's
// optimiser cannot see that and warns at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (failNow()) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

int fail(const std::string& why) {
    std::printf("fail %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

int record(long failFrom) {
    t_failFrom = failFrom;
    t_armed = true;
    bool threw = false;
    bool cable = false;
    int wanSta = 0;
    try {
        // Any answer will do here (the record or the initial values); what
        // matters is that none of them throws.
        cable = state::netIsCableConnected();
        wanSta = state::netGetWanSta_ipv4();
        (void)state::netGetLocalIP_ipv4();
        (void)state::netGetLocalIP_ipv6();
        (void)state::serviceTaskRunning();
    } catch (...) {
        threw = true;
    }
    t_armed = false;
    const long count = t_count;
    if (threw) return fail("a status query threw");
    if (!cable || wanSta != 2) return fail("the queries did not answer with the initial values");

    // Another thread must get the mutex: a failure half-way through opening
    // must not leave it held (the test sees a helper that hangs here). No
    // timed lock: the thread sanitizer does not see those taken.
    int locked = 0;
    std::thread([&] {
        chMutex_Local& m = uCSystemNamedObjectHelper::getInstance().getMutex();
        locked = m.Lock(-1);
        m.Unlock();
    }).join();
    if (locked != 1) return fail("the named-object mutex cannot be had across processes");

    SharedNetInfo* info = getSharedNetInfo();
    if (info == nullptr) return fail("no record once memory was back");
    if (info->cableConnected != 1 || info->wanStaIpv4 != 2 || info->wanTypeIpv4 != 2 ||
        info->zoneOffsetSeconds != 28800)
        return fail("the record is not initialised");
    std::printf("ok %ld\n", count);
    std::fflush(stdout);  // before a leak checker's report ends the process
    return 0;
}

// Two Ethernet adapters, up; the first has two addresses.
class Table final : public platform::AdapterTableSource {
public:
    std::uint8_t lastOctet = 10;  // of the first adapter's first address

    std::uint32_t adapters(std::uint32_t, std::vector<platform::AdapterDescription>& out) override {
        out.clear();
        out.push_back(adapter(1, "fa0", {{192, 168, 1, lastOctet}, {192, 168, 1, 11}}));
        out.push_back(adapter(2, "fa1", {{10, 0, 0, 2}}));
        return 0;
    }
    std::uint32_t ipv4Addresses(std::vector<platform::Ipv4AddressRow>& out) override {
        out.clear();
        return 0;
    }

private:
    static platform::AdapterDescription adapter(std::uint32_t index, const char* name,
                                                std::vector<std::array<std::uint8_t, 4>> addresses) {
        platform::AdapterDescription a;
        a.index = index;
        a.name = name;
        a.friendlyName = u"a rather long friendly name, so that copying it allocates";
        a.ifType = 6;      // Ethernet
        a.operStatus = 1;  // up
        a.physicalAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<std::uint8_t>(index)};
        for (const auto& bytes : addresses) {
            platform::AdapterAddress u;
            u.family = AF_INET;
            std::copy(bytes.begin(), bytes.end(), u.bytes.begin());
            u.prefixLength = 24;
            a.unicast.push_back(u);
        }
        platform::AdapterAddress dns;
        dns.family = AF_INET;
        dns.bytes[0] = 10;
        dns.bytes[3] = 53;
        a.dnsServers.push_back(dns);
        return a;
    }
};

// No adapter device can be opened: no adapter is virtual.
class NoDevices final : public platform::DeviceSource {
public:
    bool open(const std::string&, std::uint64_t&) override { return false; }
    bool permanentAddress(std::uint64_t, std::vector<std::uint8_t>&) override { return false; }
    void close(std::uint64_t) override {}
};

std::string addresses(NetworkAdapterList& set) {
    std::string text;
    for (const AdapterEntry& e : set.getAdapterList()) text += e.ip.toString() + " ";
    return text;
}

int scan(long failFrom) {
    Table table;
    NoDevices devices;
    platform::setAdapterTableSource(&table);
    platform::setDeviceSource(&devices);
    platform::installAdapterCalls(&platform::sourceAdapterCalls());
    platform::setLogObserver([](int, std::string_view, std::string_view) {});

    NetworkAdapterList set;
    if (set.scanAdapters() != 3) return fail("the first scan did not find three records");
    const std::string before = addresses(set);

    table.lastOctet = 20;
    t_failFrom = failFrom;
    t_armed = true;
    bool threw = false;
    try {
        (void)set.scanAdapters();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    t_armed = false;
    const long count = t_count;

    // Another thread must get the lock.
    std::int32_t counted = -1;
    std::thread([&] { counted = set.getAdapterCount(); }).join();
    if (counted != 3) return fail("the list has " + std::to_string(counted) + " records after the scan");
    // The scan failed (it threw, or it could not read the table) and left
    // the list as it was, or it succeeded and the list is the new one.
    const std::string after = addresses(set);
    if (after == before) {
        if (set.scanAdapters() != 1) return fail("the next scan did not report the replaced address");
    } else if (threw) {
        return fail("a scan that threw changed the list: " + before + "-> " + after);
    } else if (after != "192.168.1.20 192.168.1.11 10.0.0.2 ") {
        return fail("the scan gave " + after);
    }
    std::printf("ok %ld\n", count);
    std::fflush(stdout);
    return 0;
}

// A connection of our own to the group's member, as a new poster makes one.
int connectToMember(const std::string& group) {
    const std::string dir = platform::runtimeDirectory() + "/groups/" + group;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    std::string path;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "m-", 2) == 0) path = dir + "/" + e->d_name;
    }
    closedir(d);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || path.empty() || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

template <typename Pred>
bool waitUntil(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        usleep(10000);
    }
    return false;
}

int groupAccept(long failFrom) {
    std::atomic<std::thread::id> receiver{};
    std::atomic<bool> got[5] = {};
    chThreadGroupMember member;
    std::string why;
    if (!member.JoinThreadGroup(
            "faulty",
            [&](const msgObject& msg) {
                if (msg.message == 1) receiver = std::this_thread::get_id();
                if (msg.message < 5) got[msg.message] = true;
            },
            &why))
        return fail("cannot join: " + why);
    {
        chThreadGroupSnap first;
        if (first.OpenThreadGroup("faulty") != 1 || first.PostGroupMessage(1, 0, 0) != 1) return fail("no first post");
        if (!waitUntil([&] { return got[1].load(); })) return fail("the first message never came");
    }

    g_failFrom = failFrom;
    g_count = 0;
    g_armedThread = receiver.load();
    const int fd = connectToMember("faulty");
    if (fd < 0) return fail("cannot connect to the member");
    std::uint8_t packet[platform::group_wire::kPacketSize];
    platform::group_wire::encodePacket(packet, 3, 0, 0);
    // Either the receiver took the connection and delivered, or it had no
    // memory for it and closed it (perhaps before we could send).
    const bool sent = send(fd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
    if (!sent && errno != EPIPE && errno != ECONNRESET) return fail(std::string("send: ") + std::strerror(errno));
    const bool settled = !sent || waitUntil([&] {
        pollfd p{fd, POLLIN, 0};
        return got[3].load() || (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0);
    });
    g_armedThread = std::thread::id();
    const long count = g_count.load();
    close(fd);
    if (!settled) return fail("the receiver neither delivered nor closed the connection");

    chThreadGroupSnap later;
    if (later.OpenThreadGroup("faulty") != 1 || later.PostGroupMessage(4, 0, 0) != 1) return fail("no later post");
    if (!waitUntil([&] { return got[4].load(); })) return fail("the receiver stopped delivering");
    std::printf("ok %ld\n", count);
    std::fflush(stdout);
    return 0;
}

int mac(long failFrom) {
    t_failFrom = failFrom;
    t_armed = true;
    bool threw = false;
    try {
        (void)sysGetMAC();
    } catch (...) {
        threw = true;
    }
    t_armed = false;
    const long count = t_count;
    if (threw) return fail("sysGetMAC threw");
    unsigned char expected[6] = {};
    const auto links = platform::linux_mac::systemLinks("/sys/class/net");
    if (const auto* link = platform::linux_mac::pickSystemLink(links)) std::memcpy(expected, link->mac.data(), 6);
    if (std::memcmp(sysGetMAC(), expected, 6) != 0)
        return fail("the machine's address is not found once memory is back");
    std::printf("ok %ld\n", count);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 3) return record(std::strtol(argv[2], nullptr, 10));
    if (mode == "scan" && argc == 3) return scan(std::strtol(argv[2], nullptr, 10));
    if (mode == "group-accept" && argc == 3) return groupAccept(std::strtol(argv[2], nullptr, 10));
    if (mode == "mac" && argc == 3) return mac(std::strtol(argv[2], nullptr, 10));
    std::fprintf(stderr, "usage: alloc_fault_helper record|scan|group-accept|mac <n>\n");
    return 2;
}
