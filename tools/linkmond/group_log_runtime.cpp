// The daemon's group log: a member of the runtime's thread group, delivered
// to a thread of the daemon's own. Its membership is the runtime's (not the
// client library's) for the runtime's bounds on every peer: connections per
// user, members per user, a member's queue.
#include "host/thread.h"
#include "host/thread_group.h"
#include "service/messages.h"
#include "tools/linkmond/group_log.h"

namespace {

// The group receiver thread is shared by every membership of the process and
// must not wait for the adapter set's lock or the log's sink: the messages go
// on to the log thread. The membership bounds what waits for it.
class GroupLogger final : public chMessageHandler {
public:
    explicit GroupLogger(const ServiceLibrary& library) : library_(library) {}
    ~GroupLogger() override { detachFromHost(); }

    int onThreadMessage(msgObject& msg) override {
        logGroupMessage(library_, msg.message, msg.wParam, msg.lParam);
        return 0;
    }

private:
    const ServiceLibrary& library_;
};

}  // namespace

struct GroupLog::Impl {
    explicit Impl(const ServiceLibrary& library) : logger(library) {}
    chThread logThread{"lm-grouplog"};
    GroupLogger logger;
    chThreadGroupMember member;
    bool started = false;
};

GroupLog::GroupLog(const ServiceLibrary& library) : library_(library), impl_(std::make_unique<Impl>(library)) {}

GroupLog::~GroupLog() { stop(); }

bool GroupLog::start(std::string* why) {
    if (!impl_->logThread.start()) {
        *why = "cannot start the group logging thread";
        return false;
    }
    impl_->started = true;
    impl_->logger.bindToThread(impl_->logThread.snap());
    return impl_->member.JoinThreadGroup(NETWORK_GROUP_NAME, &impl_->logger, why);
}

void GroupLog::stop() {
    if (!impl_->started) return;
    impl_->started = false;
    impl_->member.LeaveThreadGroup();
    impl_->logger.detachFromHost();  // no listing of adapters once the service stops
    impl_->logThread.stop();
    impl_->logThread.join();
}
