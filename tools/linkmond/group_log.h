// What "networkGroup" hears, logged by the daemon on a thread of its own (a
// listing of the adapters after MSG_ADAPTERS_CHANGED goes through the
// library's export, so it must never wait in a thread the module needs), at
// a bounded rate: a member of the group may post as often as it likes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/linkmond/message_log_limit.h"

class ServiceLibrary;

// The lines for what the membership hears: each message (at most a few a
// second per kind and sender, the rest summed up), and the adapter list when
// it changed (whole the first time, then the rows that came and went). Used
// by one thread at a time.
class GroupMessageLog {
public:
    static constexpr std::uint32_t kUnknownSender = 0xFFFFFFFFu;

    // library must outlive the log.
    explicit GroupMessageLog(const ServiceLibrary& library) : library_(library) {}

    void message(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam, std::uint32_t sender,
                 tools::MessageLogLimit::Clock::time_point now);
    // The summaries of bursts that are over, also when nothing follows them.
    void tick(tools::MessageLogLimit::Clock::time_point now);
    // What is still counted, once nothing more is heard.
    void flush();

private:
    void logSummaries(const std::vector<tools::MessageLogLimit::Summary>& summaries);
    void logAdaptersIfChanged();

    const ServiceLibrary& library_;
    tools::MessageLogLimit limit_;
    std::unordered_map<std::string, int> rows_;  // the rows logged last
    bool listLogged_ = false;
};

// The daemon's membership of "networkGroup", logged through GroupMessageLog:
// on Linux made with liblinkmond-client, like any other program's, so that
// the group framework runs only in the loaded library; on Windows (which has
// no client library) the runtime's.
class GroupLog {
public:
    // library must outlive the log.
    explicit GroupLog(const ServiceLibrary& library);
    ~GroupLog();  // stop()s
    GroupLog(const GroupLog&) = delete;
    GroupLog& operator=(const GroupLog&) = delete;

    // Joins the group now, so that the first cycle's messages are heard,
    // and starts logging. False with *why when it cannot.
    bool start(std::string* why);
    // Leaves the group and waits until no message is logged any more (and
    // no adapter listing runs), then logs the counts still pending. Harmless
    // when not started.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
