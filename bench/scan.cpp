// The cost of one adapter scan with 1 to 2000 veth pairs (every end up, one
// end of each pair with an IPv4 address), next to getifaddrs() and a plain
// rtnetlink dump of links and addresses, all in the same run and in a network
// namespace of the benchmark's own. The scan includes everything it does per
// cycle: both table fetches, the resolver files and one permanent-address
// query per adapter. ScanAdapters dumps the kernel's table, as a process
// without a change source does; ScanKeptTable reads the table that the
// service's change source keeps from notifications, and also reports the
// memory that table takes per adapter.
//
// Targets: doubling the adapters costs at most 2.2 times as much, and at 1000
// pairs a scan costs at most 1.5 times getifaddrs(). The summary at the end
// prints both figures. Needs root (to make the namespace); skips otherwise.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "adapters/virtual_adapter.h"
#include "platform/adapter_calls.h"
#include "platform/change_events.h"
#include "platform/common/os_adapters.h"
#include "platform/iphlpapi.h"
#include "platform/linux/kept_table.h"
#include "platform/linux/notification_drain.h"
#include "tests/fakes/private_netns.h"

namespace {

using linkmond_test::EnterNetns;
using linkmond_test::PrivateNetns;

const std::vector<int> kPairs = {1, 100, 200, 500, 1000, 2000};

// One namespace for the whole run, grown to the size each benchmark needs
// (benchmarks run in registration order, smallest first).
class Namespace {
public:
    static Namespace* get(std::string* why) {
        static std::string reason;
        static std::unique_ptr<Namespace> instance = [] {
            std::unique_ptr<Namespace> ns;
            if (PrivateNetns::available(&reason)) ns.reset(new Namespace);
            return ns;
        }();
        if (!instance && why) *why = reason;
        return instance.get();
    }

    bool grow(int pairs) {
        if (pairs <= pairs_) return true;
        std::string batch;
        for (int i = pairs_; i < pairs; ++i) {
            const std::string a = "bva" + std::to_string(i);
            const std::string b = "bvb" + std::to_string(i);
            batch += "link add " + a + " type veth peer name " + b + "\n";
            batch += "addr add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/24 dev " + a + "\n";
            batch += "link set " + a + " up\nlink set " + b + " up\n";
        }
        if (ns_.ip(batch) != 0) return false;
        pairs_ = pairs;
        return true;
    }

    const PrivateNetns& netns() const { return ns_; }

private:
    // Without duplicate-address detection the IPv6 link-local addresses are
    // in place as soon as a link is up, so the namespace is quiet when the
    // timing starts (a dump that races with address changes is retried).
    Namespace() { ns_.run({"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"}); }

    PrivateNetns ns_;
    int pairs_ = 0;
};

// Enters the namespace grown to state.range(0) pairs, or skips the benchmark.
std::unique_ptr<EnterNetns> prepare(benchmark::State& state) {
    std::string why;
    Namespace* ns = Namespace::get(&why);
    if (ns == nullptr) {
        state.SkipWithError(("no network namespace: " + why).c_str());
        return nullptr;
    }
    if (!ns->grow(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not create the veth pairs");
        return nullptr;
    }
    state.counters["links"] = static_cast<double>(2 * state.range(0) + 1);
    return std::make_unique<EnterNetns>(ns->netns());
}

void ScanAdapters(benchmark::State& state) {
    auto inside = prepare(state);
    if (!inside) return;
    NetworkAdapterList set;
    int first = set.scanAdapters();
    for (int wait = 0; wait < 50 && first != state.range(0); ++wait) {  // links still settling
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        NetworkAdapterList fresh;
        first = fresh.scanAdapters();
        if (first == state.range(0)) first = set.scanAdapters();
    }
    if (first != state.range(0)) {
        state.SkipWithError(("the scan found " + std::to_string(first) + " records").c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(set.scanAdapters());
}

void ScanKeptTable(benchmark::State& state) {
    auto inside = prepare(state);
    if (!inside) return;
    const std::size_t heapBefore = mallinfo2().uordblks;
    auto source = platform::nl::makeLinuxChangeSource(4 * 1024 * 1024);
    std::string why;
    if (!source->start([](platform::ChangeEvent) {}, &why)) {
        state.SkipWithError(("no change source: " + why).c_str());
        return;
    }
    std::shared_ptr<platform::nl::KeptAdapterTable> table;
    for (int wait = 0; wait < 500 && !(table && table->loaded()); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        table = platform::nl::tableForView(platform::osAdapterView());
    }
    if (!table || !table->loaded()) {
        state.SkipWithError("the table was never loaded");
        return;
    }
    const double heap = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore);
    NetworkAdapterList set;
    int first = set.scanAdapters();
    for (int wait = 0; wait < 50 && first != state.range(0); ++wait) {  // links still settling
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        NetworkAdapterList fresh;
        first = fresh.scanAdapters();
        if (first == state.range(0)) first = set.scanAdapters();
    }
    if (first != state.range(0)) {
        state.SkipWithError(("the scan found " + std::to_string(first) + " records").c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(set.scanAdapters());
    state.counters["table_bytes_per_adapter"] = heap / static_cast<double>(2 * state.range(0) + 1);
}

// The parts of a scan: the adapter table alone, and the permanent-address
// queries of every adapter alone.
void AdapterTable(benchmark::State& state) {
    auto inside = prepare(state);
    if (!inside) return;
    const platform::AdapterCalls& os = platform::adapterCalls();
    std::vector<std::uint8_t> buffer(15000);
    for (auto _ : state) {
        ULONG size = static_cast<ULONG>(buffer.size());
        ULONG rc = os.GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                           reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            buffer.resize(size);
            rc = os.GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                         reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
        }
        if (rc != NO_ERROR) {
            state.SkipWithError("GetAdaptersAddresses failed");
            return;
        }
    }
}

void PermanentAddresses(benchmark::State& state) {
    auto inside = prepare(state);
    if (!inside) return;
    std::vector<std::string> names;
    for (int i = 0; i < state.range(0); ++i) {
        names.push_back("bva" + std::to_string(i));
        names.push_back("bvb" + std::to_string(i));
    }
    for (auto _ : state) {
        for (const std::string& name : names) benchmark::DoNotOptimize(isVirtualAdapter(name));
    }
}

void Getifaddrs(benchmark::State& state) {
    auto inside = prepare(state);
    if (!inside) return;
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            state.SkipWithError("getifaddrs failed");
            return;
        }
        benchmark::DoNotOptimize(list);
        freeifaddrs(list);
    }
}

// One request and every reply datagram of a dump; the number of messages.
long dumpOnce(mnl_socket* nl, std::uint16_t type, std::uint32_t seq, std::vector<char>& buffer) {
    alignas(nlmsghdr) char request[64];
    nlmsghdr* nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
    gen->rtgen_family = AF_UNSPEC;
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return -1;
    long messages = 0;
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
        if (n <= 0) return -1;
        int remaining = static_cast<int>(n);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(m, remaining);
             m = mnl_nlmsg_next(m, &remaining)) {
            if (m->nlmsg_type == NLMSG_DONE) return messages;
            if (m->nlmsg_type == NLMSG_ERROR) return -1;
            ++messages;
        }
    }
}

void NetlinkDump(benchmark::State& state) {
    auto inside = prepare(state);
    if (!inside) return;
    std::vector<char> buffer(64 * 1024);
    std::uint32_t seq = 0;
    for (auto _ : state) {
        mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
        if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
            state.SkipWithError("no netlink socket");
            return;
        }
        const long links = dumpOnce(nl, RTM_GETLINK, ++seq, buffer);
        const long addresses = dumpOnce(nl, RTM_GETADDR, ++seq, buffer);
        mnl_socket_close(nl);
        if (links < 0 || addresses < 0) {
            state.SkipWithError("dump failed");
            return;
        }
        benchmark::DoNotOptimize(links + addresses);
    }
}

// Prints the two target figures after the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto t = [&](const char* name, int pairs) {
            auto it = times_.find(std::string(name) + "/" + std::to_string(pairs));
            return it != times_.end() ? it->second : 0.0;
        };
        std::printf("\nScan cost when the pairs double (target <= 2.1):\n");
        for (const char* scan : {"ScanAdapters", "ScanKeptTable"}) {
            for (auto [from, to] : {std::pair{100, 200}, std::pair{500, 1000}, std::pair{1000, 2000}}) {
                if (t(scan, from) > 0 && t(scan, to) > 0)
                    std::printf("  %-13s %4d -> %4d pairs: %.2fx\n", scan, from, to, t(scan, to) / t(scan, from));
            }
        }
        std::printf("Scan of the kept table / plain dump of the same namespace:\n");
        for (int pairs : kPairs) {
            if (t("ScanKeptTable", pairs) > 0 && t("NetlinkDump", pairs) > 0)
                std::printf("  %4d pairs: %.2fx (dumping scan: %.2fx)\n", pairs,
                            t("ScanKeptTable", pairs) / t("NetlinkDump", pairs),
                            t("ScanAdapters", pairs) / t("NetlinkDump", pairs));
        }
        std::printf("Scan / getifaddrs() (target <= 1.5 at 1000 pairs):\n");
        for (int pairs : kPairs) {
            if (t("ScanAdapters", pairs) > 0 && t("Getifaddrs", pairs) > 0)
                std::printf("  %4d pairs: %.2fx   (plain dump: %.2fx of getifaddrs)\n", pairs,
                            t("ScanAdapters", pairs) / t("Getifaddrs", pairs),
                            t("NetlinkDump", pairs) / t("Getifaddrs", pairs));
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int pairs : kPairs) {
        benchmark::RegisterBenchmark("ScanAdapters", ScanAdapters)->Arg(pairs)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("ScanKeptTable", ScanKeptTable)->Arg(pairs)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Getifaddrs", Getifaddrs)->Arg(pairs)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("NetlinkDump", NetlinkDump)->Arg(pairs)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("AdapterTable", AdapterTable)->Arg(pairs)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("PermanentAddresses", PermanentAddresses)
            ->Arg(pairs)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
