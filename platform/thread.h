// The thread framework: handlers hosted on message-loop threads, queued member
// calls, timers, and named thread groups that reach threads of other
// processes.
//
// The signatures in this file are what the module calls; the framework's
// inner working (and any further API it offers to components) is its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct msgObject {
    std::uint32_t message = 0;
    std::uint32_t wParam = 0;
    std::int32_t lParam = 0;
};

struct msgExtraObject {};

template <typename T>
class polymorphic_frame;

class chMessageHandler;
using chMessageProc = int (chMessageHandler::*)(msgObject& msg);

class chThreadSnap {
public:
    chThreadSnap() = default;
    // Queues one call of (handler->*proc)(msg) on this snapshot's thread, msg
    // carrying message/wParam/lParam, and returns without waiting for it.
    // The remaining arguments are accepted and unused.
    int MsgAsyncCall(chMessageHandler* handler, chMessageProc proc, std::uint32_t message, std::uint32_t wParam,
                     std::int32_t lParam, int flags, const void* data, int dataSize,
                     polymorphic_frame<msgExtraObject>* extra);

    struct Impl;
    explicit chThreadSnap(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

class chSlotHandler {
public:
    virtual ~chSlotHandler() = default;
};

class chMessageHandler : public chSlotHandler {
public:
    chMessageHandler();
    ~chMessageHandler() override;
    chMessageHandler(const chMessageHandler&) = delete;
    chMessageHandler& operator=(const chMessageHandler&) = delete;

    // The thread that hosts this handler.
    chThreadSnap hostThread() const;
    // Messages of the thread groups this handler belongs to arrive here, on
    // the host thread. The default returns 0.
    virtual int onThreadMessage(msgObject& msg);

    struct Impl;
protected:
    std::unique_ptr<Impl> handlerImpl_;
};

class chThreadTimer {
public:
    chThreadTimer();
    ~chThreadTimer();  // stops the timer for good
    chThreadTimer(const chThreadTimer&) = delete;
    chThreadTimer& operator=(const chThreadTimer&) = delete;

    // Calls (handler->*proc)(msg) on the handler's host thread every interval
    // until the timer is destroyed: measured on a monotonic clock, never
    // overlapping itself, not drifting.
    bool SetTimer(std::int64_t intervalMs, chMessageHandler* handler, chMessageProc proc);

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

class chThreadGroupSnap {
public:
    chThreadGroupSnap();
    ~chThreadGroupSnap();
    chThreadGroupSnap(const chThreadGroupSnap&) = delete;
    chThreadGroupSnap& operator=(const chThreadGroupSnap&) = delete;

    // Every member below is safe to call on several threads at once. Members
    // of groups join through chThreadGroupMember (platform/thread_group.h).

    // Non-zero while attached to a group that has not ended; 0 before the
    // first successful open and once the attached group has ended (the
    // snapshot is then detached).
    int IsThreadGroupAlive();
    // Attaches to the group of that name when it exists: 1 when attached, 0
    // when there is no such group, or the name or the runtime directory is
    // invalid or someone else's (then the snapshot is detached).
    int OpenThreadGroup(const std::string& name);
    // Posts to every member of the attached group, never blocking on one.
    // Returns how many members the message was queued to (0 when the group
    // had no reachable member), or -1 when the snapshot is not attached.
    int PostGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam);

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};
