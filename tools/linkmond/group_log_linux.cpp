// The daemon's group log on Linux: a member made with liblinkmond-client, the
// library any other program would use, read on a thread of the daemon's own.
// The group framework then runs in the loaded library only; the client's
// listener holds the daemon's member to the same bounds on every peer
// (connections in all and per user, descriptors in reserve).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "client/linkmond-client.h"
#include "host/runtime.h"
#include "platform/log.h"
#include "platform/thread_name.h"
#include "service/messages.h"
#include "tools/linkmond/group_log.h"
#include "tools/linkmond/message_log_limit.h"

namespace {

// The client's own lines, under the component the runtime's members use.
void reportLine(void*, int level, const char* text) { SpdLog_ModuleTrace(level, "ThreadGroup", "%s", text); }

}  // namespace

struct GroupLog::Impl {
    explicit Impl(const ServiceLibrary& library) : log(library) {}
    GroupMessageLog log;  // used by the thread, then by stop() once it ended
    linkmond_client* member = nullptr;
    int stopFd = -1;
    std::thread thread;

    void run() {
        platform::osNameCurrentThread("lm-grouplog");
        pollfd fds[2] = {{linkmond_client_fd(member), POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            // Woken at least once a second for the summaries of bursts that
            // are over.
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) return;
            linkmond_message m{};
            int got = 0;
            // Bounded, so that the summaries keep their pace under a flood.
            for (int i = 0; i < 256 && (got = linkmond_client_next(member, &m)) == 1; ++i) {
                log.message(m.message, m.wParam, m.lParam, linkmond_client_sender(member),
                            tools::MessageLogLimit::Clock::now());
            }
            log.tick(tools::MessageLogLimit::Clock::now());
            if (got < 0) {
                SpdLog_ModuleTrace(4, "linkmond", "%s: the membership failed: %s", NETWORK_GROUP_NAME,
                                   std::strerror(errno));
                return;
            }
        }
    }
};

GroupLog::GroupLog(const ServiceLibrary& library) : impl_(std::make_unique<Impl>(library)) {}

GroupLog::~GroupLog() { stop(); }

bool GroupLog::start(std::string* why) {
    char error[512] = "";
    // The runtime directory this process resolved and checked at start (the
    // library resolves it from the same environment), not the client's own
    // lookup, which might tell another one.
    impl_->member = linkmond_client_join(NETWORK_GROUP_NAME, platform::runtimeDirectory().c_str(), error, sizeof error);
    if (impl_->member == nullptr) {
        *why = error;
        return false;
    }
    linkmond_client_set_report(impl_->member, reportLine, nullptr);
    impl_->stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl_->stopFd < 0) {
        *why = std::string("eventfd: ") + std::strerror(errno);
        stop();
        return false;
    }
    try {
        impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (const std::exception& e) {
        *why = std::string("cannot start the group logging thread: ") + e.what();
        stop();
        return false;
    }
    return true;
}

void GroupLog::stop() {
    if (impl_->thread.joinable()) {
        const std::uint64_t one = 1;
        while (write(impl_->stopFd, &one, sizeof one) < 0 && errno == EINTR) {}
        impl_->thread.join();
        impl_->log.flush();
    }
    if (impl_->stopFd >= 0) close(impl_->stopFd);
    impl_->stopFd = -1;
    linkmond_client_leave(impl_->member);
    impl_->member = nullptr;
}
