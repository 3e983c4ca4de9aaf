/*
 * Answers the tools' questions to a Linux system and turns stop signals into a plain blocking
 * call. The constructor of StopRequest blocks the signals, wait() takes them one at a time with
 * sigwait, and cancel() sends the process one of those same signals after raising a flag. The flag
 * is how wait() tells a cancel from a stop that came from outside. The functions around it keep no
 * state of their own.
 */
#include <errno.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "host/runtime.h"
#include "platform/strings.h"
#include "tools/common/tool_os.h"

namespace tools {

unsigned long raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        // Takes the raised value only once the system has accepted it, so the result is the limit
        // really in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? ~0UL : static_cast<unsigned long>(rl.rlim_cur);
}

void setEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::string screenText(const std::string& text) { return chEscapeText(text); }

unsigned interfaceIndexOfAddress(std::uint32_t address) {
    if (address == 0) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    // Ends at the first match that has an index; if_nametoindex gives 0 for an interface that has
    // just gone, and the search then goes on.
    for (const ifaddrs* a = list; a != nullptr && index == 0; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address)
            index = if_nametoindex(a->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

std::string groupsPermissionProblem() {
    const std::string groups = platform::runtimeDirectory() + "/groups";
    struct stat st {};
    // The order matters: errno is read only after access() has failed, so it holds the reason of
    // that call.
    if (stat(groups.c_str(), &st) != 0 || access(groups.c_str(), X_OK) == 0 || errno != EACCES) return "";
    // The system instance's groups are open to one group (mode 3770).
    if ((st.st_mode & S_IXGRP) != 0) {
        // A group id without a name in the group database is shown as its number.
        const group* g = getgrgid(st.st_gid);
        return std::string("permission denied: you are not in group ") +
               (g != nullptr ? g->gr_name : std::to_string(st.st_gid));
    }
    return "permission denied: the thread groups in " + groups + " are their owner's alone";
}

struct StopRequest::Impl {
    sigset_t signals;
    std::atomic<bool> cancelled{false};
};

StopRequest::StopRequest() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->signals);
    sigaddset(&impl_->signals, SIGINT);
    sigaddset(&impl_->signals, SIGTERM);
    // A closed terminal or a supervisor's reload: a stop as clean as for
    // SIGTERM, rather than death by the default action that leaves member
    // sockets and a service task behind.
    sigaddset(&impl_->signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
}

StopRequest::~StopRequest() = default;

std::string StopRequest::wait() { return wait({}); }

std::string StopRequest::wait(const std::function<void()>& onHangUp) {
    while (true) {
        int received = 0;
        // sigwait returns an error number rather than setting errno; it is simply called again.
        while (sigwait(&impl_->signals, &received) != 0) {}
        // Looked at before the signal's number, as cancel() arrives as a SIGTERM and would
        // otherwise read "signal 15".
        if (impl_->cancelled.load()) return "cancelled";
        if (received == SIGHUP && onHangUp) {
            onHangUp();
            continue;
        }
        return "signal " + std::to_string(received);
    }
}

void StopRequest::cancel() {
    // Set before the signal goes out, so that a wait() woken by it finds the flag.
    impl_->cancelled.store(true);
    // The signal stays pending until wait() takes it, whichever comes first.
    kill(getpid(), SIGTERM);
}

}  // namespace tools
