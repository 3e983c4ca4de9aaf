// How soon a change reaches another process, and what changes cost the
// daemon, with 1, 500 and 2,000 veth pairs (3, 1,001 and 4,001 adapters, one
// end of each pair with an IPv4 address). The real daemon runs in a network
// namespace of the benchmark's own; this process is the watcher (a member of
// "networkGroup") and makes the changes itself over rtnetlink, so that each
// change has an exact start time. Every figure is printed beside its floor of
// the same run: a plain rtnetlink listener in this process (when the kernel
// told anyone about the same change, and what reading the storm costs it), and
// the CPU of one plain link and address dump of the same namespace.
//
// ChangeToStatusMessage/N: 60 changes (the first veth's address removed, then
// added again), 150 ms apart; for each, the time from the request to
// MSG_STATUS_CHANGED at the watcher, and the daemon's CPU for it. Goals: p50
// <= 0.5 ms at 1 adapter and <= 1 ms at 1,000; CPU per change <= 0.2 x the
// dump.
//
// SafetyPoll/N: the daemon's CPU while nothing changes (its 3 s cycle and
// its checks), as a share of one core over LINKMOND_BENCH_IDLE_SECONDS
// (default 15). Goal at 1,000 adapters: <= 0.1 %. Also the daemon's resident
// memory, for the memory per adapter in the summary.
//
// AddressStorm/N: 1,000 address changes a second for 10 s on a second address
// of the same veth (the published one stays), then the published address is
// removed. The daemon's CPU over the storm beside the raw listener's (goal <=
// 3 x), the cycles it ran per second, and the time from that last change to
// MSG_STATUS_CHANGED with the right address in the record (goal <= 100 ms).
//
// ChangeToKeeperField: with the field keeper beside the service (in a process
// of its own, `linkmond --keeper-only`), 60 changes of the default route's
// gateway (replaced, alternating between two), 150 ms apart; for each, the
// time from the request until this process reads the new gateway in the
// record, and until it hears the keeper's message. Goal: p50 <= 5 ms.
//
// AddressStorm/N/K: K = 1 runs the keeper beside the service in a process of
// its own, so that the keeper's CPU is measured apart from the service's in
// the same storm (goal: at most 20 % of the service's).
//
// LINKMOND_BENCH_DAEMON and LINKMOND_BENCH_LIBRARY run another build's daemon
// and library (an older one, say) under the same benchmark. Needs root (for
// the namespace); skips otherwise.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fstream>
#include <map>

#include "host/runtime.h"
#include "host/thread_group.h"
#include "keeper/fields.h"
#include "service/messages.h"
#include "state/shared_net_info.h"
#include "tests/fakes/private_netns.h"

namespace {

using linkmond_test::EnterNetns;
using linkmond_test::PrivateNetns;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

std::uint32_t ipv4(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

// This run's record, mapped read-only as another process would map it (the
// library's own pointer is fixed for the life of the process, and each
// benchmark has a runtime directory of its own).
class RecordView {
public:
    RecordView() {
        const std::string path = platform::runtimeObjectName(SHARED_NET_INFO_NAME);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        void* p = mmap(nullptr, sizeof(SharedNetInfo), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) info_ = static_cast<SharedNetInfo*>(p);
    }
    ~RecordView() {
        if (info_ != nullptr) munmap(info_, sizeof(SharedNetInfo));
    }
    RecordView(const RecordView&) = delete;
    RecordView& operator=(const RecordView&) = delete;
    SharedNetInfo* get() const { return info_; }

private:
    SharedNetInfo* info_ = nullptr;
};

// Adds or removes one IPv4 address and waits for the kernel's answer.
class AddressEditor {
public:
    explicit AddressEditor(const PrivateNetns& ns) {
        EnterNetns inside(ns);
        nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        if (nl_ != nullptr) mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID);
    }
    ~AddressEditor() {
        if (nl_ != nullptr) mnl_socket_close(nl_);
    }
    bool ok() const { return nl_ != nullptr; }

    // `before` is set right before the request leaves.
    bool edit(bool add, unsigned index, std::uint32_t address, int prefix, Clock::time_point* before = nullptr) {
        alignas(nlmsghdr) char buf[256];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
        nlh->nlmsg_seq = ++seq_;
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET;
        ifa->ifa_prefixlen = static_cast<unsigned char>(prefix);
        ifa->ifa_index = index;
        mnl_attr_put_u32(nlh, IFA_LOCAL, address);
        mnl_attr_put_u32(nlh, IFA_ADDRESS, address);
        if (before != nullptr) *before = Clock::now();
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return false;
        alignas(nlmsghdr) char reply[1024];
        const ssize_t n = mnl_socket_recvfrom(nl_, reply, sizeof reply);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
        const auto* r = reinterpret_cast<const nlmsghdr*>(reply);
        if (r->nlmsg_type != NLMSG_ERROR) return false;
        return static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(r))->error == 0;
    }

private:
    mnl_socket* nl_ = nullptr;
    std::uint32_t seq_ = 0;
};

// Replaces the IPv4 default route of the main table.
class RouteEditor {
public:
    explicit RouteEditor(const PrivateNetns& ns) {
        EnterNetns inside(ns);
        nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        if (nl_ != nullptr) mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID);
    }
    ~RouteEditor() {
        if (nl_ != nullptr) mnl_socket_close(nl_);
    }
    bool replaceDefault(unsigned index, std::uint32_t gateway, Clock::time_point* before = nullptr) {
        alignas(nlmsghdr) char buf[256];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
        nlh->nlmsg_seq = ++seq_;
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = AF_INET;
        rt->rtm_table = RT_TABLE_MAIN;
        rt->rtm_protocol = RTPROT_STATIC;
        rt->rtm_scope = RT_SCOPE_UNIVERSE;
        rt->rtm_type = RTN_UNICAST;
        mnl_attr_put_u32(nlh, RTA_OIF, index);
        mnl_attr_put_u32(nlh, RTA_GATEWAY, gateway);
        if (before != nullptr) *before = Clock::now();
        if (nl_ == nullptr || mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return false;
        alignas(nlmsghdr) char reply[1024];
        const ssize_t n = mnl_socket_recvfrom(nl_, reply, sizeof reply);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
        const auto* r = reinterpret_cast<const nlmsghdr*>(reply);
        return r->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(r))->error == 0;
    }

private:
    mnl_socket* nl_ = nullptr;
    std::uint32_t seq_ = 0;
};

// The floor: a plain listener of the IPv4 address group, timestamping every
// notification as it is read.
class RawListener {
public:
    explicit RawListener(const PrivateNetns& ns) {
        {
            EnterNetns inside(ns);
            nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        }
        if (nl_ == nullptr || mnl_socket_bind(nl_, RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) return;
        int big = 8 * 1024 * 1024;
        setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        timeval tv{0, 100000};
        setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            clockid_t own;
            if (pthread_getcpuclockid(pthread_self(), &own) == 0) cpuClock_.store(own);
            alignas(nlmsghdr) static char buf[64 * 1024];
            while (!stop_) {
                const ssize_t n = recv(mnl_socket_get_fd(nl_), buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> lock(m_);
                seen_.push_back(Clock::now());
            }
        });
    }
    ~RawListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (nl_ != nullptr) mnl_socket_close(nl_);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return seen_.size();
    }
    // CPU seconds its thread has used so far.
    double cpuSeconds() const {
        timespec ts{};
        if (clock_gettime(cpuClock_.load(), &ts) != 0) return -1;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    // The first notification read at index >= from.
    bool firstFrom(std::size_t from, Clock::time_point& at) {
        std::lock_guard<std::mutex> lock(m_);
        if (seen_.size() <= from) return false;
        at = seen_[from];
        return true;
    }

private:
    mnl_socket* nl_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Clock::time_point> seen_;  // guarded by m_
    std::atomic<clockid_t> cpuClock_{CLOCK_THREAD_CPUTIME_ID};
    std::thread thread_;
};

// CPU milliseconds of one plain link and address dump of the calling thread's
// namespace (the mean of a few), or -1.
double rawDumpCpuMs() {
    mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return -1;
    std::vector<char> buffer(64 * 1024);
    std::uint32_t seq = 0;
    const auto dump = [&](std::uint16_t type) {
        alignas(nlmsghdr) char request[64];
        nlmsghdr* nlh = mnl_nlmsg_put_header(request);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        nlh->nlmsg_seq = ++seq;
        auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
        gen->rtgen_family = AF_UNSPEC;
        if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
            if (n <= 0) return false;
            int remaining = static_cast<int>(n);
            for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(m, remaining);
                 m = mnl_nlmsg_next(m, &remaining)) {
                if (m->nlmsg_type == NLMSG_DONE) return true;
                if (m->nlmsg_type == NLMSG_ERROR) return false;
            }
        }
    };
    constexpr int kDumps = 5;
    timespec a{};
    timespec b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    bool ok = true;
    for (int i = 0; i < kDumps && ok; ++i) ok = dump(RTM_GETLINK) && dump(RTM_GETADDR);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    mnl_socket_close(nl);
    if (!ok) return -1;
    return ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / kDumps;
}

// The daemon's resident memory in KiB, or -1.
double residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    }
    return -1;
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// The watcher: a member of "networkGroup" in this process.
class Watcher {
public:
    struct Heard {
        std::uint32_t message;
        Clock::time_point at;
    };
    bool join() {
        return member_.JoinThreadGroup(NETWORK_GROUP_NAME, [this](const msgObject& m) {
            std::lock_guard<std::mutex> lock(m_);
            heard_.push_back({m.message, Clock::now()});
            cv_.notify_all();
        });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return heard_.size();
    }
    // The first message of that number at index >= from, within the bound.
    bool waitFor(std::uint32_t message, std::size_t from, Clock::time_point& at,
                 std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_);
        bool found = false;
        cv_.wait_for(lock, bound, [&] {
            for (std::size_t i = from; i < heard_.size(); ++i) {
                if (heard_[i].message == message) {
                    at = heard_[i].at;
                    found = true;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t countOf(std::uint32_t message, Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<std::size_t>(std::count_if(heard_.begin(), heard_.end(), [&](const Heard& h) {
            return h.message == message && h.at >= from && h.at <= to;
        }));
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;  // guarded by m_
    chThreadGroupMember member_;
};

// The namespace with veth lmva/lmvb, lmva carrying 10.77.0.2/24, the daemon
// running inside, and this process watching.
class Setup {
public:
    // keeper: with a keeper beside the service, in a process of its own.
    bool start(int pairs, std::string* why, bool keeper = false) {
        if (!PrivateNetns::available(why)) return false;
        ns_ = std::make_unique<PrivateNetns>();
        // No duplicate-address detection: the IPv6 link-local addresses of
        // the pairs are in place at once, and the namespace is quiet sooner.
        ns_->run({"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"});
        for (const char* cmd : {"link add lmva type veth peer name lmvb", "link set lmvb up", "link set lmva up",
                                "addr add 10.77.0.2/24 dev lmva"}) {
            std::vector<std::string> argv = {"ip"};
            for (const char* p = cmd; *p != '\0';) {
                const char* e = p;
                while (*e != '\0' && *e != ' ') ++e;
                argv.emplace_back(p, e);
                p = *e == ' ' ? e + 1 : e;
            }
            if (linkmond_test::waitForExit(linkmond_test::startProcess(argv, ns_->fd(), -1, -1, -1)) != 0) {
                *why = std::string("ip ") + cmd + " failed";
                return false;
            }
        }
        // The other pairs, after lmva: it stays the first record, the
        // published one.
        std::string batch;
        for (int i = 1; i < pairs; ++i) {
            const std::string a = "bva" + std::to_string(i);
            const std::string b = "bvb" + std::to_string(i);
            batch += "link add " + a + " type veth peer name " + b + "\n";
            batch += "addr add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/24 dev " + a + "\n";
            batch += "link set " + a + " up\nlink set " + b + " up\n";
        }
        if (!batch.empty() && ns_->ip(batch) != 0) {
            *why = "could not create the veth pairs";
            return false;
        }
        {
            EnterNetns inside(*ns_);
            index_ = if_nametoindex("lmva");
            dumpCpuMs_ = rawDumpCpuMs();
        }
        dir_ = std::filesystem::temp_directory_path() / ("linkmond-latency-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ + "/etc");
        {
            std::FILE* f = std::fopen((dir_ + "/resolv.conf").c_str(), "w");
            if (f != nullptr) {
                std::fputs("nameserver 10.77.0.1\n", f);
                std::fclose(f);
            }
        }
        setenv("LINKMOND_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("LINKMOND_CONFIG_DIR", (dir_ + "/etc").c_str(), 1);
        setenv("LINKMOND_RESOLV_CONF", (dir_ + "/resolv.conf").c_str(), 1);
        setenv("LINKMOND_RESOLVED_NETIF_DIR", "", 1);
        if (!platform::ensureRuntimeDirectory(why)) return false;
        if (!watcher_.join()) {
            *why = "cannot join networkGroup";
            return false;
        }
        const int log = open((dir_ + "/linkmond.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string daemon = envOr("LINKMOND_BENCH_DAEMON", LINKMOND_DAEMON_PATH);
        pid_ = linkmond_test::startProcess(
            {daemon, "--library", envOr("LINKMOND_BENCH_LIBRARY", LINKMOND_LIBRARY_PATH), "--no-keeper"}, ns_->fd(), -1,
            log, log);
        if (keeper) keeperPid_ = linkmond_test::startProcess({daemon, "--keeper-only"}, ns_->fd(), -1, log, log);
        close(log);
        Clock::time_point at;
        if (pid_ < 0 || !watcher_.waitFor(MSG_STATUS_CHANGED, 0, at, std::chrono::seconds(15))) {
            *why = "the daemon did not publish 10.77.0.2 (see " + dir_ + "/linkmond.log)";
            return false;
        }
        editor_ = std::make_unique<AddressEditor>(*ns_);
        listener_ = std::make_unique<RawListener>(*ns_);
        // Let the start-up cycles and messages pass (the veths of a large
        // namespace come up in the background).
        std::this_thread::sleep_for(std::chrono::milliseconds(pairs > 100 ? 3000 : 300));
        return editor_->ok();
    }
    ~Setup() {
        listener_.reset();
        editor_.reset();
        for (pid_t pid : {keeperPid_, pid_}) {
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            linkmond_test::waitForExit(pid);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    PrivateNetns& ns() { return *ns_; }
    unsigned index() const { return index_; }
    pid_t daemon() const { return pid_; }
    pid_t keeper() const { return keeperPid_; }
    Watcher& watcher() { return watcher_; }
    AddressEditor& editor() { return *editor_; }
    RawListener& listener() { return *listener_; }
    double dumpCpuMs() const { return dumpCpuMs_; }

private:
    double dumpCpuMs_ = -1;
    std::unique_ptr<PrivateNetns> ns_;
    unsigned index_ = 0;
    std::string dir_;
    pid_t pid_ = -1;
    pid_t keeperPid_ = -1;
    Watcher watcher_;
    std::unique_ptr<AddressEditor> editor_;
    std::unique_ptr<RawListener> listener_;
};

void ChangeToStatusMessage(benchmark::State& state) {
    Setup setup;
    std::string why;
    if (!setup.start(static_cast<int>(state.range(0)), &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    constexpr int kChanges = 60;
    const std::uint32_t address = ipv4("10.77.0.2");
    std::vector<double> latency;
    std::vector<double> floor;
    double cpuPerChange = 0;
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            const bool add = i % 2 == 1;  // remove first: the address is there
            const std::size_t heard = setup.watcher().count();
            const std::size_t raw = setup.listener().count();
            Clock::time_point sent;
            const double cpuBefore = cpuSeconds(setup.daemon());
            if (!setup.editor().edit(add, setup.index(), address, 24, &sent)) {
                state.SkipWithError("the address edit failed");
                return;
            }
            Clock::time_point at;
            if (!setup.watcher().waitFor(MSG_STATUS_CHANGED, heard, at)) {
                state.SkipWithError("no MSG_STATUS_CHANGED within 5 s");
                return;
            }
            // The rest of the change's work (a follow-up cycle) is done by then.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            cpuPerChange += cpuSeconds(setup.daemon()) - cpuBefore;
            latency.push_back(ms(at - sent));
            Clock::time_point rawAt;
            if (setup.listener().firstFrom(raw, rawAt)) floor.push_back(ms(rawAt - sent));
            // Past the trigger's gap between cycles, so each change meets an
            // idle trigger.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        state.SetIterationTime(1);
    }
    state.counters["changes"] = static_cast<double>(latency.size());
    state.counters["p50_ms"] = percentile(latency, 0.50);
    state.counters["p99_ms"] = percentile(latency, 0.99);
    state.counters["max_ms"] = percentile(latency, 1.0);
    state.counters["floor_p50_ms"] = percentile(floor, 0.50);
    state.counters["floor_p99_ms"] = percentile(floor, 0.99);
    state.counters["adapters"] = static_cast<double>(2 * state.range(0) + 1);
    state.counters["cpu_ms_per_change"] = 1e3 * cpuPerChange / kChanges;
    state.counters["raw_dump_cpu_ms"] = setup.dumpCpuMs();
}
BENCHMARK(ChangeToStatusMessage)
    ->Arg(1)
    ->Arg(500)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void SafetyPoll(benchmark::State& state) {
    Setup setup;
    std::string why;
    if (!setup.start(static_cast<int>(state.range(0)), &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int seconds = std::max(3, std::atoi(envOr("LINKMOND_BENCH_IDLE_SECONDS", "15").c_str()));
    for (auto _ : state) {
        const double before = cpuSeconds(setup.daemon());
        const Clock::time_point begin = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double spent = cpuSeconds(setup.daemon()) - before;
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(elapsed);
        state.counters["daemon_cpu_percent_of_core"] = 100.0 * spent / elapsed;
    }
    state.counters["adapters"] = static_cast<double>(2 * state.range(0) + 1);
    state.counters["raw_dump_cpu_ms"] = setup.dumpCpuMs();
    // A dump every 3 s, as a floor for a poll that dumps.
    state.counters["raw_dump_every_3s_percent"] = setup.dumpCpuMs() / 30.0;
    state.counters["daemon_rss_kib"] = residentKib(setup.daemon());
}
BENCHMARK(SafetyPoll)->Arg(1)->Arg(500)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void ChangeToKeeperField(benchmark::State& state) {
    Setup setup;
    std::string why;
    if (!setup.start(1, &why, true)) {
        state.SkipWithError(why.c_str());
        return;
    }
    RouteEditor routes(setup.ns());
    RecordView view;
    SharedNetInfo* record = view.get();
    if (record == nullptr) {
        state.SkipWithError("cannot read the record");
        return;
    }
    constexpr int kChanges = 60;
    const std::uint32_t gateways[2] = {ipv4("10.77.0.1"), ipv4("10.77.0.254")};
    std::vector<double> toRecord;
    std::vector<double> toMessage;
    for (auto _ : state) {
        for (int i = 0; i < kChanges; ++i) {
            const std::uint32_t gateway = gateways[i % 2];
            const std::size_t heard = setup.watcher().count();
            Clock::time_point sent;
            if (!routes.replaceDefault(setup.index(), gateway, &sent)) {
                state.SkipWithError("the route edit failed");
                return;
            }
            // Read as any other process reads the record: plain loads.
            const Clock::time_point deadline = sent + std::chrono::seconds(5);
            while (loadSharedField(record->gatewayIpv4.s_addr) != gateway && Clock::now() < deadline) {
                std::this_thread::yield();
            }
            const Clock::time_point seen = Clock::now();
            if (loadSharedField(record->gatewayIpv4.s_addr) != gateway) {
                state.SkipWithError("the gateway did not reach the record within 5 s");
                return;
            }
            toRecord.push_back(ms(seen - sent));
            Clock::time_point at;
            if (setup.watcher().waitFor(keeper::MSG_KEEPER_FIELDS_CHANGED, heard, at))
                toMessage.push_back(ms(at - sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        state.SetIterationTime(1);
    }
    state.counters["changes"] = static_cast<double>(toRecord.size());
    state.counters["record_p50_ms"] = percentile(toRecord, 0.50);
    state.counters["record_p99_ms"] = percentile(toRecord, 0.99);
    state.counters["message_p50_ms"] = percentile(toMessage, 0.50);
    state.counters["message_p99_ms"] = percentile(toMessage, 0.99);
}
BENCHMARK(ChangeToKeeperField)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string storeAddress(int j) { return "10.78." + std::to_string(j / 250) + "." + std::to_string(j % 250 + 1); }

void AddressStorm(benchmark::State& state) {
    Setup setup;
    std::string why;
    if (!setup.start(static_cast<int>(state.range(0)), &why, state.range(1) != 0)) {
        state.SkipWithError(why.c_str());
        return;
    }
    constexpr int kPerSecond = 1000;
    constexpr int kSeconds = 10;
    constexpr int kOps = kPerSecond * kSeconds;  // even: the last one removes
    for (auto _ : state) {
        // Second addresses /32, each its own subnet, so that removing one
        // never takes another with it. Op 2j adds C(j+1), op 2j+1 removes
        // C(j): any two cycles 100 ms apart see a different address set.
        if (!setup.editor().edit(true, setup.index(), ipv4(storeAddress(0)), 32)) {
            state.SkipWithError("the address edit failed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpuBefore = cpuSeconds(setup.daemon());
        const double keeperBefore = setup.keeper() > 0 ? cpuSeconds(setup.keeper()) : 0;
        const double listenerBefore = setup.listener().cpuSeconds();
        const Clock::time_point begin = Clock::now();
        int last = 0;
        for (int op = 0; op < kOps; ++op) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(op * 1000000LL / kPerSecond));
            const int j = op / 2;
            const bool add = op % 2 == 0;
            if (!setup.editor().edit(add, setup.index(), ipv4(storeAddress(add ? j + 1 : j)), 32)) {
                state.SkipWithError("the address edit failed");
                return;
            }
            if (!add) last = j + 1;
        }
        const Clock::time_point end = Clock::now();
        const double cpuAfter = cpuSeconds(setup.daemon());
        const double keeperAfter = setup.keeper() > 0 ? cpuSeconds(setup.keeper()) : 0;
        const double listenerAfter = setup.listener().cpuSeconds();

        // The last change: the published address goes, the one left is
        // C(last).
        const std::size_t heard = setup.watcher().count();
        Clock::time_point sent;
        if (!setup.editor().edit(false, setup.index(), ipv4("10.77.0.2"), 24, &sent)) {
            state.SkipWithError("the address edit failed");
            return;
        }
        Clock::time_point at;
        if (!setup.watcher().waitFor(MSG_STATUS_CHANGED, heard, at)) {
            state.SkipWithError("no MSG_STATUS_CHANGED after the storm");
            return;
        }
        RecordView view;
        SharedNetInfo* record = view.get();
        const bool right = record != nullptr && loadSharedField(record->localIpv4.s_addr) == ipv4(storeAddress(last));
        if (!right) {
            state.SkipWithError("the record does not hold the address left after the storm");
            return;
        }
        const double stormSeconds = std::chrono::duration<double>(end - begin).count();
        state.SetIterationTime(stormSeconds);
        state.counters["changes_per_s"] = kOps / stormSeconds;
        state.counters["daemon_cpu_percent_of_core"] = 100.0 * (cpuAfter - cpuBefore) / stormSeconds;
        if (setup.keeper() > 0) {
            state.counters["keeper_cpu_percent_of_core"] = 100.0 * (keeperAfter - keeperBefore) / stormSeconds;
            state.counters["keeper_percent_of_service"] = 100.0 * (keeperAfter - keeperBefore) / (cpuAfter - cpuBefore);
        }
        state.counters["listener_cpu_percent_of_core"] = 100.0 * (listenerAfter - listenerBefore) / stormSeconds;
        state.counters["adapters"] = static_cast<double>(2 * state.range(0) + 1);
        state.counters["cycles_per_s"] =
            static_cast<double>(setup.watcher().countOf(MSG_ADAPTERS_CHANGED, begin, end)) / stormSeconds;
        state.counters["last_change_to_record_ms"] = ms(at - sent);
    }
}
BENCHMARK(AddressStorm)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({500, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
