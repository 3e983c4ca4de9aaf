// What "networkGroup" hears, logged by the daemon on a thread of its own (a
// listing of the adapters after MSG_ADAPTERS_CHANGED goes through the
// library's export, so it must never wait in a thread the module needs), at
// a bounded rate: a member of the group may post as often as it likes.
#pragma once

#include <memory>
#include <string>

class ServiceLibrary;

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
    const ServiceLibrary& library_;
    std::unique_ptr<Impl> impl_;
};
