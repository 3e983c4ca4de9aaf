// The thread framework: handlers hosted on message-loop threads, queued member
// calls, timers, and named thread groups that reach threads of other
// processes.
//
// Threads. A chThread runs a message loop: queued calls and timer ticks run on
// it one at a time, in order. In each turn the loop runs the timer ticks that
// are due, then the calls queued before the turn began, so a call queued after
// the clock reached a deadline runs after that deadline's tick.
//
// Handlers. A chMessageHandler is hosted on the framework thread that is
// current when it is constructed (none when constructed elsewhere), or on the
// thread given to bindToThread. Every call the framework makes into a handler
// (queued call, timer tick, group message) goes through the handler's
// liveness check: once detachFromHost has returned, or the base destructor has
// started, nothing of the framework calls into the handler again, and calls
// still queued for it are dropped. A handler that may be destroyed on another
// thread than its host while its host runs must call detachFromHost at the
// start of its most-derived destructor, before its own members go.
//
// Every operation here may be called from any thread at any time, also with a
// handler that is being destroyed or a thread that is stopping.
//
// Lifetime. Every thread of the library (framework loops, the group
// receiver, the service's thread) keeps to three rules:
//  - No library thread runs past the objects it uses. A host may return from
//    main or call exit() with the service running and its groups joined; exit
//    handlers then run while those threads go on. So what they use for the
//    life of the process (process-wide tables and registries, the adapter and
//    device sources, the logger, the counts) is made once and never
//    destroyed; what is let go at exit or unload (the groups' posting
//    snapshots) goes only once no use of it is in progress, and a later use
//    finds it gone; what belongs to one run of a thread is destroyed only
//    after that thread has been joined.
//  - A callback never runs while its owner can destroy it. Calls into a
//    handler go through its liveness check (above); a callback that a library
//    thread invokes is a copy that the call owns, so its owner may replace,
//    drop or destroy it from inside the very call.
//  - Every queue between threads or processes is bounded, and what does not
//    fit is dropped and counted, never waited for and never queued without
//    limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct msgObject {
    std::uint32_t message = 0;
    std::uint32_t wParam = 0;
    std::int32_t lParam = 0;
    // Who posted a group message, where the transport knows it (the
    // poster's uid on Linux); kUnknownSender for everything else.
    static constexpr std::uint32_t kUnknownSender = 0xFFFFFFFFu;
    std::uint32_t sender = kUnknownSender;
};

struct msgExtraObject {};

template <typename T>
class polymorphic_frame;

class chMessageHandler;
using chMessageProc = int (chMessageHandler::*)(msgObject& msg);

// A reference to a framework thread's loop, cheap to copy. An empty snapshot
// refers to no thread; every call on it fails. A snapshot of a stopped thread
// stays valid and every post to it is dropped.
class chThreadSnap {
public:
    chThreadSnap() = default;

    // Queues one call of (handler->*proc)(msg) on this snapshot's thread, msg
    // carrying message/wParam/lParam, and returns without waiting for it.
    // The remaining arguments are accepted and unused. Returns 1 when queued;
    // 0 when the snapshot is empty, the thread has stopped, its queue is
    // full, or the handler is null, detached or destroyed. The int the call returns is discarded.
    int MsgAsyncCall(chMessageHandler* handler, chMessageProc proc, std::uint32_t message, std::uint32_t wParam,
                     std::int32_t lParam, int flags, const void* data, int dataSize,
                     polymorphic_frame<msgExtraObject>* extra);

    // At most this many calls wait in one thread's queue. A call that finds
    // it full is dropped and counted (droppedCalls), and the post reports
    // failure: a stuck loop costs its posters nothing and holds bounded
    // memory.
    static constexpr std::size_t kQueueLimit = 65536;
    // Calls dropped in this process because their thread's queue was full.
    static std::uint64_t droppedCalls() noexcept;

    // Queues a task; false (task dropped) when empty, stopped or full.
    bool post(std::function<void()> task) const;
    // The same, run as a call into handler: dropped when the handler is
    // detached or destroyed by the time it would run.
    bool post(chMessageHandler* handler, std::function<void()> task) const;
    // Queues a task and waits until it has run. True when it ran; false when
    // it was dropped. On the snapshot's own thread it runs at once.
    bool invoke(std::function<void()> task) const;
    bool invoke(chMessageHandler* handler, std::function<void()> task) const;

    bool empty() const noexcept { return impl_ == nullptr; }
    // False when empty or once the thread's loop has ended or been stopped.
    bool isRunning() const;
    // True when the caller runs on this snapshot's thread.
    bool isCurrent() const;
    std::string name() const;
    friend bool operator==(const chThreadSnap& a, const chThreadSnap& b) noexcept { return a.impl_ == b.impl_; }

    struct Impl;
    explicit chThreadSnap(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// A framework thread. It runs its loop either on a thread of its own (start)
// or on the caller's thread (run, for tools' main threads). A chThread runs
// once: after its loop has ended it cannot be started again.
class chThread {
public:
    explicit chThread(std::string name);
    // Stops the loop and joins its thread; on the loop's own thread it cannot
    // join, so it lets the thread finish on its own.
    ~chThread();
    chThread(const chThread&) = delete;
    chThread& operator=(const chThread&) = delete;

    // Starts the loop on a new thread. False when already started or ended.
    bool start();
    // Runs the loop on the calling thread until stop(). False at once when
    // already started or ended.
    bool run();
    // Asks the loop to end: the call or tick in progress finishes, nothing
    // queued runs any more, later posts are dropped. Returns at once; safe
    // from any thread, the loop's own included. Not async-signal-safe: a tool
    // that stops on a signal waits for it on a thread of its own (sigwait)
    // and calls this from there.
    void stop();
    // Waits until the loop's thread has ended. Returns at once on the loop's
    // own thread or when start() was never called.
    void join();

    chThreadSnap snap() const { return snap_; }
    const std::string& name() const noexcept { return name_; }

    // The framework thread running the caller; empty on other threads.
    static chThreadSnap current();

private:
    struct Runner;
    std::string name_;
    chThreadSnap snap_;
    std::unique_ptr<Runner> runner_;
};

class chSlotHandler {
public:
    virtual ~chSlotHandler() = default;
};

class chMessageHandler : public chSlotHandler {
public:
    // Hosted on chThread::current() (possibly none).
    chMessageHandler();
    // Detaches (see detachFromHost).
    ~chMessageHandler() override;
    chMessageHandler(const chMessageHandler&) = delete;
    chMessageHandler& operator=(const chMessageHandler&) = delete;

    // The thread that hosts this handler; empty when it has none or has been
    // detached. Safe to call on a handler that is being destroyed: it gives
    // an empty snapshot once the base destructor has begun.
    chThreadSnap hostThread() const;
    // Messages of the thread groups this handler belongs to arrive here, on
    // the host thread. The default returns 0.
    virtual int onThreadMessage(msgObject& msg);

    // Hosts the handler on that thread from now on. Calls and timers already
    // queued elsewhere stay where they are. On a detached handler it starts a
    // new life: what was dropped stays dropped. False for an empty snapshot.
    bool bindToThread(const chThreadSnap& thread);
    // Stops every call into this handler: queued calls, timer ticks and group
    // messages are dropped from now on. Waits for a call into it that is
    // running on another thread; a call running on the caller's own thread
    // (the handler detaching itself) is not waited for.
    void detachFromHost();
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
    //
    // Deadlines lie at start + k * interval (start: this call). A tick that
    // runs late, or a tick that takes longer than the interval, does not
    // cause a burst: the next deadline is the first one after the tick ended,
    // and the deadlines missed in between are skipped. Arming an armed timer
    // replaces the old arming. False (and not armed; an earlier arming stays)
    // for an interval <= 0 or longer than the clock counts in nanoseconds
    // (more than about 292 years), a null handler or proc, or a handler
    // without a running host thread. A deadline past the clock's range never
    // comes.
    bool SetTimer(std::int64_t intervalMs, chMessageHandler* handler, chMessageProc proc);
    // Disarms it; waits for a tick in progress on another thread.
    void KillTimer();
    bool IsActive() const;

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
    // of groups join through chThreadGroupMember (host/thread_group.h).

    // Non-zero while attached to a group that has not ended; 0 before the
    // first successful open and once the attached group has ended (the
    // snapshot is then detached). A group whose last member died rather than
    // left ends at the first post that finds it dead.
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
