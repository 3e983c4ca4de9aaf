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
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "platform/named_object.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"

namespace {

thread_local bool t_armed = false;
thread_local long t_count = 0;
thread_local long t_failFrom = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (t_armed && ++t_count >= t_failFrom) throw std::bad_alloc();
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
    // must not leave it held.
    int locked = 0;
    std::thread([&] {
        chMutex_Local& m = uCSystemNamedObjectHelper::getInstance().getMutex();
        locked = m.Lock(5000);
        m.Unlock();
    }).join();
    if (locked != 1) return fail("the named-object mutex was left held");

    SharedNetInfo* info = getSharedNetInfo();
    if (info == nullptr) return fail("no record once memory was back");
    if (info->cableConnected != 1 || info->wanStaIpv4 != 2 || info->wanTypeIpv4 != 2 ||
        info->zoneOffsetSeconds != 28800)
        return fail("the record is not initialised");
    std::printf("ok %ld\n", count);
    std::fflush(stdout);  // before a leak checker's report ends the process
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 3) return record(std::strtol(argv[2], nullptr, 10));
    std::fprintf(stderr, "usage: alloc_fault_helper record <n>\n");
    return 2;
}
