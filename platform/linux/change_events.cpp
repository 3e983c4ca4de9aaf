// Change events on Linux: rtnetlink's link and IPv4 address groups, inotify on
// the directories of the resolver files the scan reads (a file replaced by
// rename is only seen through its directory), and a look at CLOCK_BOOTTIME
// against CLOCK_MONOTONIC for a wake from suspend. One thread polls all three.
//
// The notifications also keep the adapter table of kept_table.h, which the
// scan then reads instead of dumping; only those that change what the table
// shows wake the service. A socket that fails is reported once, the scans dump
// meanwhile, and it is made again with a growing pause.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>

#include "platform/change_events.h"
#include "platform/common/os_adapters.h"
#include "platform/linux/file_watch.h"
#include "platform/linux/kept_table.h"
#include "platform/thread_name.h"
#include "platform/linux/notification_drain.h"
#include "platform/settings.h"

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

// After the notification socket failed, it is made again after this long,
// doubled at each failure up to kRetryMaxMs.
constexpr int kRetryFirstMs = 1000;
constexpr int kRetryMaxMs = 60000;
// An interrupted dump is asked for again once no notification came for this
// long: in a storm, a dump of the whole table would only be interrupted again.
constexpr int kQuietBeforeReloadMs = 20;
// How often the kept table is checked against a fresh dump. It should never
// differ but in a link's alias, of which the kernel sends no notification; any
// other difference is counted (it is a fault of ours) and mended. At 1,000
// links a dump costs about 20 ms of CPU: once a minute is 0.03 % of a core.
constexpr int kCheckIntervalMs = 60000;

using SteadyClock = std::chrono::steady_clock;

int msUntil(SteadyClock::time_point when, SteadyClock::time_point now) {
    if (when <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

class LinuxChangeSource final : public ChangeSource {
public:
    explicit LinuxChangeSource(int receiveBuffer) : receiveBuffer_(receiveBuffer) {}
    ~LinuxChangeSource() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        if (table_) nl::withdrawTable(table_.get());
        closeNetlink();
        if (stopFd_ >= 0) close(stopFd_);
    }

    bool start(Sink sink, std::string* why) override {
        stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            if (why != nullptr) *why = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        // The table and its sockets describe the namespace of the thread
        // that starts the source; our thread is made in it too.
        table_ = std::make_shared<nl::KeptAdapterTable>(nl::makeTableKernel(), osAdapterView());
        // Without the notifications (not allowed, a kernel without the
        // group) the source still starts: it says so and tries again later,
        // and the timer's cycles go on meanwhile.
        if (std::string reason; !openNetlink(&reason)) fail(reason);
        // The resolver files are a help, not a condition: without a watch on
        // them the table reads them at every scan, as a dump would.
        table_->setResolverWatched(watchResolverFiles());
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
    bool openNetlink(std::string* why) {
        nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (nl_ == nullptr || mnl_socket_bind(nl_, RTMGRP_LINK | RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
            if (why != nullptr) *why = std::string("rtnetlink notifications: ") + std::strerror(errno);
            closeNetlink();
            return false;
        }
        const int fd = mnl_socket_get_fd(nl_);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer_, sizeof receiveBuffer_) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
        }
        return true;
    }

    void closeNetlink() {
        if (nl_ != nullptr) mnl_socket_close(nl_);
        nl_ = nullptr;
    }

    // True when every resolver file the scan reads is watched.
    bool watchResolverFiles() {
        if (!files_.valid()) return false;
        const std::string resolvConf = envOr(platformSettings().resolvConfVariable, "");
        bool all = files_.watchFile(resolvConf.empty() ? "/etc/resolv.conf" : resolvConf);
        // A netif directory that does not exist (yet) cannot be watched.
        const std::string netif = envOr(platformSettings().resolvedLinksVariable, "/run/systemd/resolve/netif");
        if (!netif.empty() && !files_.watchName(netif, "")) all = false;
        return all;
    }

    // Fills the table from a full dump. False when the dump failed.
    bool reloadTable(bool* differs, bool* missed = nullptr) {
        nl::DumpError error;
        nl::DumpStatus st = nl::DumpStatus::Failed;
        try {
            st = table_->reload(differs, &error, missed);
        } catch (const std::bad_alloc&) {
            error.error = ENOMEM;
        }
        if (st == nl::DumpStatus::Complete || st == nl::DumpStatus::Interrupted) {
            nl::publishTable(table_);
            return true;
        }
        if (st == nl::DumpStatus::Overrun) {
            // Nothing installed; asked again once the notifications go quiet.
            reloadWanted_ = true;
            return true;
        }
        fail("the rtnetlink dump failed (" + error.text() + ")");
        return false;
    }

    // The notifications stopped: the table is no longer followed, so scans
    // dump again; the socket is made again later.
    void fail(const std::string& what) {
        nl::withdrawTable(table_.get());
        closeNetlink();
        // Once per failure; the retries that fail too are only counted.
        if (report_) report_(false, failed_ ? std::string() : what);
        failed_ = true;
        retryAt_ = SteadyClock::now() + std::chrono::milliseconds(retryMs_);
        retryMs_ = std::min(retryMs_ * 2, kRetryMaxMs);
    }

    void retry() {
        std::string why;
        if (!openNetlink(&why)) {
            fail(why);
            return;
        }
        if (!reloadTable(nullptr)) return;
        retryMs_ = kRetryFirstMs;
        nextCheck_ = SteadyClock::now() + std::chrono::milliseconds(kCheckIntervalMs);
        if (failed_ && report_) report_(true, "rtnetlink notifications work again");
        failed_ = false;
        // What changed while nobody listened is unknown.
        sink_(ChangeEvent::Lost);
    }

    void readNetlink() {
        alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
        const int fd = mnl_socket_get_fd(nl_);
        int error = 0;
        const bool usable = nl::drainNotifications(
            [&] {
                const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n >= 0) {
                    lastMessage_ = SteadyClock::now();
                    unsigned ignored = 0;
                    bool changed = true;
                    try {
                        changed = table_->apply(buffer, static_cast<std::size_t>(n), &ignored);
                    } catch (const std::bad_alloc&) {
                        // Part of the datagram may be missing from the table:
                        // dump it again once memory allows.
                        reloadWanted_ = true;
                    }
                    if (ignored != 0) count(SourceCount::EventIgnored, ignored);
                    return changed ? nl::ReceiveOutcome::Data : nl::ReceiveOutcome::Unchanged;
                }
                if (errno == EINTR) return nl::ReceiveOutcome::Interrupted;
                if (errno == ENOBUFS) {
                    // The kernel dropped notifications: the table cannot
                    // be trusted until it is dumped again.
                    count(SourceCount::TableReload);
                    if (!reloadTable(nullptr)) return nl::ReceiveOutcome::Failed;  // reported already
                    return nl::ReceiveOutcome::Overrun;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) return nl::ReceiveOutcome::Empty;
                error = errno;
                return nl::ReceiveOutcome::Failed;
            },
            sink_);
        if (!usable && nl_ != nullptr) {
            fail(std::string("reading rtnetlink notifications failed (") + std::strerror(error) + ")");
        }
    }

    void readInotify() {
        const linux_watch::FileWatch::Seen seen = files_.read();
        if (seen.overflowed) {
            table_->resolverChanged();
            sink_(ChangeEvent::Lost);
        }
        if (seen.changed) {
            table_->resolverChanged();
            sink_(ChangeEvent::Changed);
        }
    }

    // The dumps that recover the table or check it, when they are due.
    void maintainTable(SteadyClock::time_point now) {
        if (nl_ == nullptr) return;
        const bool quiet = now - lastMessage_ >= std::chrono::milliseconds(kQuietBeforeReloadMs);
        if ((reloadWanted_ || table_->wantsReload()) && quiet) {
            reloadWanted_ = false;
            count(SourceCount::TableReload);
            bool differs = false;
            if (reloadTable(&differs) && differs) sink_(ChangeEvent::Lost);
            return;
        }
        if (now >= nextCheck_) {
            nextCheck_ = now + std::chrono::milliseconds(kCheckIntervalMs);
            bool differs = false;
            bool missed = false;
            if (reloadTable(&differs, &missed) && differs) {
                // A new alias is no fault of ours; anything else is.
                if (missed) count(SourceCount::TableCheckDifference);
                sink_(ChangeEvent::Lost);
            }
        }
    }

    int pollTimeout(SteadyClock::time_point now) const {
        int timeout = kResumeCheckMs;
        if (nl_ == nullptr) {
            timeout = std::min(timeout, msUntil(retryAt_, now));
        } else {
            if (reloadWanted_ || table_->wantsReload()) {
                const auto quietAt = lastMessage_ + std::chrono::milliseconds(kQuietBeforeReloadMs);
                timeout = std::min(timeout, msUntil(quietAt, now));
            }
            timeout = std::min(timeout, msUntil(nextCheck_, now));
        }
        return timeout;
    }

    void run() {
        osNameCurrentThread("lm-events");
        ResumeDetector resume;
        resume.observe(sleptSoFar());
        // Subscribed first, dumped second: whatever changes during the dump
        // is in the socket's queue when we read it.
        if (nl_ != nullptr && reloadTable(nullptr)) {
            nextCheck_ = SteadyClock::now() + std::chrono::milliseconds(kCheckIntervalMs);
            // A change between the service's first scan and this dump is in
            // the table already, so its notification changes nothing: look
            // at the table once.
            sink_(ChangeEvent::Changed);
        }
        for (;;) {
            pollfd fds[3] = {{stopFd_, POLLIN, 0},
                             {nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1, POLLIN, 0},
                             {files_.fd(), POLLIN, 0}};
            const int n = poll(fds, 3, pollTimeout(SteadyClock::now()));
            if (n < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) != 0) return;
            if (resume.observe(sleptSoFar())) sink_(ChangeEvent::Resumed);
            if (n > 0 && nl_ != nullptr && fds[1].revents != 0) readNetlink();
            if (n > 0 && fds[2].revents != 0) readInotify();
            const auto now = SteadyClock::now();
            if (nl_ == nullptr && now >= retryAt_) retry();
            maintainTable(now);
        }
    }

    const int receiveBuffer_;
    Sink sink_;
    std::shared_ptr<nl::KeptAdapterTable> table_;
    mnl_socket* nl_ = nullptr;  // our thread's once started
    linux_watch::FileWatch files_;
    int stopFd_ = -1;
    // Our thread's alone:
    bool failed_ = false;
    bool reloadWanted_ = false;
    int retryMs_ = kRetryFirstMs;
    SteadyClock::time_point retryAt_{};
    SteadyClock::time_point lastMessage_{};
    SteadyClock::time_point nextCheck_ = SteadyClock::time_point::max();
    std::thread thread_;
};

}  // namespace

bool nl::drainNotifications(const std::function<nl::ReceiveOutcome()>& receive, const ChangeSource::Sink& sink) {
    bool changed = false;
    for (;;) {
        switch (receive()) {
        case ReceiveOutcome::Data: changed = true; continue;
        case ReceiveOutcome::Unchanged: continue;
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

std::unique_ptr<ChangeSource> nl::makeLinuxChangeSource(int receiveBufferBytes) {
    return std::make_unique<LinuxChangeSource>(receiveBufferBytes);
}

std::unique_ptr<ChangeSource> makeOsChangeSource() { return std::make_unique<LinuxChangeSource>(kReceiveBuffer); }

}  // namespace platform
