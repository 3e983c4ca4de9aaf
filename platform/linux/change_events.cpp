// Change events on Linux: rtnetlink's link and IPv4 address groups, inotify on
// the directories of the resolver files the scan reads (a file replaced by
// rename is only seen through its directory), and a look at CLOCK_BOOTTIME
// against CLOCK_MONOTONIC for a wake from suspend. One thread polls all three.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/change_events.h"
#include "host/common/os_thread.h"
#include "platform/linux/notification_drain.h"

namespace platform {
namespace {

// Room for a storm's worth of notifications between two reads; the kernel
// caps it at net.core.rmem_max unless we may force it.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// How often the thread wakes with nothing to read, to compare the clocks.
// Once a second costs nothing measurable and sees a wake within a second.
constexpr int kResumeCheckMs = 1000;

std::chrono::nanoseconds sleptSoFar() {
    timespec boot{};
    timespec mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return std::chrono::seconds(boot.tv_sec - mono.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

class LinuxChangeSource final : public ChangeSource {
public:
    ~LinuxChangeSource() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        if (nl_ != nullptr) mnl_socket_close(nl_);
        if (inotifyFd_ >= 0) close(inotifyFd_);
        if (stopFd_ >= 0) close(stopFd_);
    }

    bool start(Sink sink, std::string* why) override {
        nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (nl_ == nullptr || mnl_socket_bind(nl_, RTMGRP_LINK | RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
            if (why != nullptr) *why = std::string("rtnetlink notifications: ") + std::strerror(errno);
            return false;
        }
        const int fd = mnl_socket_get_fd(nl_);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
        }
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            if (why != nullptr) *why = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        // The resolver files are a help, not a condition: without inotify the
        // timer still picks their changes up.
        watchResolverFiles();
        sink_ = std::move(sink);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            if (why != nullptr) *why = e.what();
            return false;
        }
        return true;
    }

private:
    void watchFile(const std::string& path) {
        if (path.empty()) return;
        const auto slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        addWatch(dir, base);
        // /etc/resolv.conf is often a link into /run, where the writes happen.
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr && path != resolved) watchFile(resolved);
    }

    void addWatch(const std::string& dir, const std::string& name) {
        constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
        const int wd = inotify_add_watch(inotifyFd_, dir.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) return;
        if (name.empty()) {
            anyName_.insert(wd);
        } else {
            names_[wd].insert(name);
        }
    }

    void watchResolverFiles() {
        inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotifyFd_ < 0) return;
        const std::string resolvConf = envOr("LINKMOND_RESOLV_CONF", "");
        watchFile(resolvConf.empty() ? "/etc/resolv.conf" : resolvConf);
        const std::string netif = envOr("LINKMOND_RESOLVED_NETIF_DIR", "/run/systemd/resolve/netif");
        if (!netif.empty()) addWatch(netif, "");
    }

    // Any notification of the groups we joined counts.
    void readNetlink() {
        alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
        const int fd = mnl_socket_get_fd(nl_);
        const bool usable = nl::drainNotifications(
            [&] {
                const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n >= 0) return nl::ReceiveOutcome::Data;
                if (errno == EINTR) return nl::ReceiveOutcome::Interrupted;
                if (errno == ENOBUFS) return nl::ReceiveOutcome::Overrun;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return nl::ReceiveOutcome::Empty;
                return nl::ReceiveOutcome::Failed;
            },
            sink_);
        if (!usable) {
            // The netlink part ends; the resolver files and the timer go on.
            mnl_socket_close(nl_);
            nl_ = nullptr;
        }
    }

    void readInotify() {
        alignas(inotify_event) char buffer[8192];
        bool changed = false;
        for (;;) {
            const ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                    sink_(ChangeEvent::Lost);
                    continue;
                }
                if (anyName_.count(ev->wd) != 0) {
                    changed = true;
                } else if (auto it = names_.find(ev->wd); it != names_.end() && ev->len > 0 &&
                                                          it->second.count(ev->name) != 0) {
                    changed = true;
                }
            }
        }
        if (changed) sink_(ChangeEvent::Changed);
    }

    void run() {
        osNameCurrentThread("lm-events");
        ResumeDetector resume;
        resume.observe(sleptSoFar());
        for (;;) {
            pollfd fds[3] = {{stopFd_, POLLIN, 0}, {nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1, POLLIN, 0},
                             {inotifyFd_, POLLIN, 0}};
            const int n = poll(fds, 3, kResumeCheckMs);
            if (n < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) != 0) return;
            if (resume.observe(sleptSoFar())) sink_(ChangeEvent::Resumed);
            if (n <= 0) continue;
            if (nl_ != nullptr && fds[1].revents != 0) readNetlink();
            if (fds[2].revents != 0) readInotify();
        }
    }

    Sink sink_;
    mnl_socket* nl_ = nullptr;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::map<int, std::set<std::string>> names_;   // watch -> file names that count
    std::set<int> anyName_;                          // watches where every name counts
    std::thread thread_;
};

}  // namespace

bool nl::drainNotifications(const std::function<nl::ReceiveOutcome()>& receive, const ChangeSource::Sink& sink) {
    bool changed = false;
    for (;;) {
        switch (receive()) {
            case ReceiveOutcome::Data: changed = true; continue;
            case ReceiveOutcome::Interrupted: continue;
            case ReceiveOutcome::Overrun:
                // We cannot know what was dropped: look at once.
                sink(ChangeEvent::Lost);
                changed = false;
                continue;
            case ReceiveOutcome::Empty:
                if (changed) sink(ChangeEvent::Changed);
                return true;
            case ReceiveOutcome::Failed:
                if (changed) sink(ChangeEvent::Changed);
                return false;
        }
    }
}

std::unique_ptr<ChangeSource> makeOsChangeSource() { return std::make_unique<LinuxChangeSource>(); }

}  // namespace platform
