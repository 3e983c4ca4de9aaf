// What the daemon logs of "networkGroup", whichever membership hears it.
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keeper/fields.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "service/messages.h"
#include "tools/linkmond/group_log.h"
// After the module's names: its public header defines the same message
// numbers as macros.
#include "tools/linkmond/service_library.h"

namespace {

constexpr const char* kModule = "linkmond";

// Numbers nobody gave a name share one kind, so that a poster cannot make the
// limit keep a window for each of four billion numbers.
constexpr std::uint32_t kOtherKind = 0;

const char* messageName(std::uint32_t message) {
    const char* name = keeper::messageName(message);
    return name != nullptr ? name : "unknown";
}

std::string fromWhom(std::uint32_t sender) {
    return sender == GroupMessageLog::kUnknownSender ? std::string() : " from uid " + std::to_string(sender);
}

}  // namespace

void GroupMessageLog::message(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam, std::uint32_t sender,
                              tools::MessageLogLimit::Clock::time_point now) {
    logSummaries(limit_.due(now));
    const std::uint32_t kind = groupMessageName(message) != nullptr ? message : kOtherKind;
    if (limit_.admit(kind, sender, now)) {
        SpdLog_ModuleTrace(2, kModule, "%s message %s (0x%X) %u %d%s", NETWORK_GROUP_NAME, messageName(message),
                           message, wParam, lParam, fromWhom(sender).c_str());
    }
    if (message == MSG_ADAPTERS_CHANGED) logAdaptersIfChanged();
}

void GroupMessageLog::tick(tools::MessageLogLimit::Clock::time_point now) { logSummaries(limit_.due(now)); }

void GroupMessageLog::flush() { logSummaries(limit_.due(tools::MessageLogLimit::Clock::now() + limit_.window())); }

void GroupMessageLog::logSummaries(const std::vector<tools::MessageLogLimit::Summary>& summaries) {
    for (const auto& s : summaries) {
        const char* name = s.kind == kOtherKind ? "messages of other numbers" : messageName(s.kind);
        SpdLog_ModuleTrace(2, kModule, "%llu more %s%s in 1 s", static_cast<unsigned long long>(s.more), name,
                           fromWhom(s.sender).c_str());
    }
}

// The rows that came and went since the list was logged last (the whole list
// the first time), and nothing when none did: with thousands of adapters,
// logging all of them at every change would cost more than the change itself,
// and a member repeating the message makes no line.
void GroupMessageLog::logAdaptersIfChanged() {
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
