// The daemon's group log: a member of the runtime's thread group, delivered
// to a thread of the daemon's own. Its membership is the runtime's (not the
// client library's) for the runtime's bounds on every peer: connections per
// user, members per user, a member's queue.
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/thread.h"
#include "host/thread_group.h"
#include "keeper/fields.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/messages.h"
#include "tools/linkmond/group_log.h"
#include "tools/linkmond/message_log_limit.h"
// After the module's names: its public header defines the same message
// numbers as macros.
#include "tools/linkmond/service_library.h"

namespace {

constexpr const char* kModule = "linkmond";

const char* messageName(std::uint32_t message) {
    const char* name = keeper::messageName(message);
    return name != nullptr ? name : "unknown";
}

// The group receiver thread is shared by every membership of the process and
// must not wait for the adapter set's lock or the log's sink: the messages go
// on to the log thread. The membership bounds what waits for it. Any member
// of the group may post, as often as it likes: what it posts is logged at a
// bounded rate (MessageLogLimit), and the adapter list only when it is not
// the one logged last.
class GroupLogger final : public chMessageHandler {
public:
    explicit GroupLogger(const ServiceLibrary& library) : library_(library) {}
    ~GroupLogger() override { detachFromHost(); }

    int onThreadMessage(msgObject& msg) override {
        const auto now = tools::MessageLogLimit::Clock::now();
        logSummaries(limit_.due(now));
        // Numbers nobody gave a name share one kind, so that a poster cannot
        // make the limit keep a window for each of four billion numbers.
        const std::uint32_t kind = groupMessageName(msg.message) != nullptr ? msg.message : kOtherKind;
        if (limit_.admit(kind, msg.sender, now)) {
            SpdLog_ModuleTrace(2, kModule, "%s message %s (0x%X) %u %d%s", NETWORK_GROUP_NAME, messageName(msg.message),
                               msg.message, msg.wParam, msg.lParam, fromWhom(msg.sender).c_str());
        }
        if (msg.message == MSG_ADAPTERS_CHANGED) logAdaptersIfChanged();
        return 0;
    }

    // The summaries of bursts that are over, also when nothing follows them.
    int onSummaryTick(msgObject&) {
        logSummaries(limit_.due(tools::MessageLogLimit::Clock::now()));
        return 0;
    }
    // Once the host thread has stopped: what is still counted.
    void logPendingSummaries() { logSummaries(limit_.due(tools::MessageLogLimit::Clock::now() + limit_.window())); }

private:
    static constexpr std::uint32_t kOtherKind = 0;

    static std::string fromWhom(std::uint32_t sender) {
        return sender == msgObject::kUnknownSender ? std::string() : " from uid " + std::to_string(sender);
    }

    void logSummaries(const std::vector<tools::MessageLogLimit::Summary>& summaries) {
        for (const auto& s : summaries) {
            const char* name = s.kind == kOtherKind ? "messages of other numbers" : messageName(s.kind);
            SpdLog_ModuleTrace(2, kModule, "%llu more %s%s in 1 s", static_cast<unsigned long long>(s.more), name,
                               fromWhom(s.sender).c_str());
        }
    }

    // The rows that came and went since the list was logged last (the whole
    // list the first time), and nothing when none did: with thousands of
    // adapters, logging all of them at every change would cost more than the
    // change itself, and a member repeating the message makes no line.
    void logAdaptersIfChanged() {
        const std::list<AdapterEntry> adapters = library_.adapterList();
        std::unordered_map<std::string, int> now;
        std::vector<std::string> came;
        for (const AdapterEntry& entry : adapters) {
            std::string row = chEscapeText(entry.name) + " " + entry.ip.toString();
            if (++now[row] > rows_[row]) came.push_back(std::move(row));
        }
        std::vector<std::string> went;
        for (const auto& [row, count] : rows_) {
            const auto still = now.find(row);
            for (int i = still != now.end() ? still->second : 0; i < count; ++i) went.push_back(row);
        }
        if (listLogged_ && came.empty() && went.empty()) return;
        SpdLog_ModuleTrace(2, kModule, "adapters: %zu (%zu new, %zu gone)", adapters.size(), came.size(), went.size());
        for (const std::string& row : came) SpdLog_ModuleTrace(2, kModule, "  %s", row.c_str());
        for (const std::string& row : went) SpdLog_ModuleTrace(2, kModule, "  gone: %s", row.c_str());
        rows_ = std::move(now);
        listLogged_ = true;
    }

    const ServiceLibrary& library_;
    // All used on the log thread only (and after it stopped).
    tools::MessageLogLimit limit_;
    std::unordered_map<std::string, int> rows_;  // the rows logged last
    bool listLogged_ = false;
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

GroupLog::GroupLog(const ServiceLibrary& library) : library_(library), impl_(std::make_unique<Impl>(library)) {}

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
