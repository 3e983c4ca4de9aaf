// The daemon's group log on Linux: a member made with liblinkmond-client, the
// library any other program would use, read on a thread of the daemon's own.
// The module's runtime runs in the loaded library only.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "client/linkmond-client.h"
#include "platform/thread_name.h"
#include "service/messages.h"
#include "tools/linkmond/group_log.h"

struct GroupLog::Impl {
    linkmond_client* member = nullptr;
    int stopFd = -1;
    std::thread thread;
};

namespace {

// Until stopFd turns readable; a failure of the membership ends it too.
void logUntilStopped(GroupLog::Impl* impl, const ServiceLibrary* library) {
    platform::osNameCurrentThread("lm-grouplog");
    pollfd fds[2] = {{linkmond_client_fd(impl->member), POLLIN, 0}, {impl->stopFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
        linkmond_message m{};
        int got = 0;
        while ((got = linkmond_client_next(impl->member, &m)) == 1)
            logGroupMessage(*library, m.message, m.wParam, m.lParam);
        if (got < 0) return;
    }
}

}  // namespace

GroupLog::GroupLog(const ServiceLibrary& library) : library_(library), impl_(std::make_unique<Impl>()) {}

GroupLog::~GroupLog() { stop(); }

bool GroupLog::start(std::string* why) {
    char error[512] = "";
    // NULL: the runtime directory the library uses too (the daemon puts
    // --runtime-dir into the environment both read).
    impl_->member = linkmond_client_join(NETWORK_GROUP_NAME, nullptr, error, sizeof error);
    if (impl_->member == nullptr) {
        *why = error;
        return false;
    }
    impl_->stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl_->stopFd < 0) {
        *why = std::string("eventfd: ") + std::strerror(errno);
        linkmond_client_leave(impl_->member);
        impl_->member = nullptr;
        return false;
    }
    try {
        impl_->thread = std::thread(logUntilStopped, impl_.get(), &library_);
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
        while (write(impl_->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        impl_->thread.join();
    }
    if (impl_->stopFd >= 0) close(impl_->stopFd);
    impl_->stopFd = -1;
    linkmond_client_leave(impl_->member);
    impl_->member = nullptr;
}
