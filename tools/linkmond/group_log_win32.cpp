// The daemon's group log on Windows: a member of the runtime's thread group
// (there is no client library there), delivered to a thread of the daemon's
// own. The membership bounds what waits for it.
#include <string>

#include "host/thread.h"
#include "host/thread_group.h"
#include "service/messages.h"
#include "tools/linkmond/group_log.h"
#include "tools/linkmond/message_log_limit.h"

namespace {

// The group receiver thread is shared by every membership of the process and
// must not wait for the adapter set's lock or the log's sink: the messages go
// on to the log thread.
class GroupLogger final : public chMessageHandler {
public:
    explicit GroupLogger(const ServiceLibrary& library) : log_(library) {}
    ~GroupLogger() override { detachFromHost(); }

    int onThreadMessage(msgObject& msg) override {
        log_.message(msg.message, msg.wParam, msg.lParam, msg.sender, tools::MessageLogLimit::Clock::now());
        return 0;
    }
    int onSummaryTick(msgObject&) {
        log_.tick(tools::MessageLogLimit::Clock::now());
        return 0;
    }
    // Once the host thread has stopped.
    void logPendingSummaries() { log_.flush(); }

private:
    GroupMessageLog log_;  // used on the log thread only (and after it stopped)
};

}  // namespace

struct GroupLog::Impl {
    explicit Impl(const ServiceLibrary& library) : logger(library) {}
    chThread logThread{"lm-grouplog"};
    GroupLogger logger;
    chThreadTimer summaryTimer;
    chThreadGroupMember member;
    bool started = false;
};

GroupLog::GroupLog(const ServiceLibrary& library) : impl_(std::make_unique<Impl>(library)) {}

GroupLog::~GroupLog() { stop(); }

bool GroupLog::start(std::string* why) {
    if (!impl_->logThread.start()) {
        *why = "cannot start the group logging thread";
        return false;
    }
    impl_->started = true;
    impl_->logger.bindToThread(impl_->logThread.snap());
    if (!impl_->summaryTimer.SetTimer(1000, &impl_->logger, static_cast<chMessageProc>(&GroupLogger::onSummaryTick))) {
        *why = "cannot start the group logging timer";
        return false;
    }
    return impl_->member.JoinThreadGroup(NETWORK_GROUP_NAME, &impl_->logger, why);
}

void GroupLog::stop() {
    if (!impl_->started) return;
    impl_->started = false;
    impl_->member.LeaveThreadGroup();
    impl_->summaryTimer.KillTimer();
    impl_->logger.detachFromHost();  // no listing of adapters once the service stops
    impl_->logThread.stop();
    impl_->logThread.join();
    impl_->logger.logPendingSummaries();
}
