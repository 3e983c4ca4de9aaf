// The group limits of this process: read from the environment once, or set
// by the host. Apart from the transport, so that a program may log them
// without carrying one.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "host/common/setting_value.h"
#include "host/settings.h"
#include "host/thread_group.h"
#include "platform/report.h"
#include "platform/strings.h"

namespace platform {

namespace {

std::size_t limitFromEnvironment(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    std::size_t n = 0;
    // A value that is no positive number leaves the default, with one line.
    if (!positiveCount(v, &n)) {
        platform::report(3, "ThreadGroup", "%s=%s is not a positive number; using %zu", name, chEscapeText(v).c_str(),
                         fallback);
        return fallback;
    }
    return n;
}

// What the library's threads use here needs no destructor and no heap:
// posters and receivers go on using it while the process exits, and a library
// unloaded after posting leaves nothing allocated behind.
constexpr ThreadGroupLimits kDefaultLimits{};
enum LimitIndex { kConnections, kConnectionsPerUser, kGroupMembers, kMembersPerUser, kQueue, kReserve, kLimitCount };
static_assert(std::extent_v<decltype(RuntimeSettings::limitVariables)> == kLimitCount);
constinit std::atomic<std::size_t> g_limits[kLimitCount] = {
    kDefaultLimits.maxConnections,    kDefaultLimits.maxConnectionsPerUser, kDefaultLimits.maxGroupMembers,
    kDefaultLimits.maxMembersPerUser, kDefaultLimits.memberQueue,           kDefaultLimits.reservedDescriptors};
std::once_flag g_limitsRead;

void readLimitsOnce() {
    std::call_once(g_limitsRead, [] {
        for (int i = 0; i < kLimitCount; ++i)
            g_limits[i].store(limitFromEnvironment(runtimeSettings().limitVariables[i], g_limits[i]));
    });
}

}  // namespace

ThreadGroupLimits threadGroupLimits() {
    readLimitsOnce();
    ThreadGroupLimits l;
    l.maxConnections = g_limits[kConnections].load(std::memory_order_relaxed);
    l.maxConnectionsPerUser = g_limits[kConnectionsPerUser].load(std::memory_order_relaxed);
    l.maxGroupMembers = g_limits[kGroupMembers].load(std::memory_order_relaxed);
    l.maxMembersPerUser = g_limits[kMembersPerUser].load(std::memory_order_relaxed);
    l.memberQueue = g_limits[kQueue].load(std::memory_order_relaxed);
    l.reservedDescriptors = g_limits[kReserve].load(std::memory_order_relaxed);
    return l;
}

void setThreadGroupLimits(const ThreadGroupLimits& limits) {
    readLimitsOnce();  // so that the environment cannot override these later
    g_limits[kConnections].store(limits.maxConnections);
    g_limits[kConnectionsPerUser].store(limits.maxConnectionsPerUser);
    g_limits[kGroupMembers].store(limits.maxGroupMembers);
    g_limits[kMembersPerUser].store(limits.maxMembersPerUser);
    g_limits[kQueue].store(limits.memberQueue);
    g_limits[kReserve].store(limits.reservedDescriptors);
}

}  // namespace platform
