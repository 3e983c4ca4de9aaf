// Named thread groups: how a component of any process becomes a member of a
// group, and what the transport promises. Posting goes through
// chThreadGroupSnap (host/thread.h).
//
// A group is the set of its members. It comes into being when the first
// member joins and ends when the last member leaves or dies; a group created
// again under the same name is a new group that the next post reaches.
// Every message posted to a group reaches each member that belongs to it when
// the post starts, in posting order per posting snapshot, except that:
//   - a member whose queue is full (a stopped or very slow process) loses that
//     one message; the loss is counted (per member) and reported, and never
//     delays the poster or costs another member anything. A member's queue
//     holds a burst of 10,000 (on Linux the poster keeps up to
//     ThreadGroupLimits::memberQueue messages beyond its socket's buffer; on
//     Windows each member's ring holds 16,384), so one that keeps up on
//     average loses nothing in a burst. On Linux a member that takes nothing
//     from its full queue for 10 s is given up (its connection closed, its
//     entry left alone for a minute);
//   - a member that died is removed by the next post that finds it.
//
// Groups belong to the runtime scope (platform::runtimeDirectory()): only
// its owner can join or post, a group object of anyone else is refused, and
// a member refuses messages whose sender it cannot tell to be that owner. A
// message that is not well formed is dropped and never delivered. Each OS
// layer (platform/<os>/thread_group.cpp) says how.
//
// Group names: 1 to 64 characters of [A-Za-z0-9._-], not starting with '.'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/common/group_wire.h"
#include "host/thread.h"

// One membership of one group. Not copyable; leaving is idempotent and the
// destructor leaves. Join, leave and the queries may be called from any
// thread, including from inside a delivery, but one membership is joined or
// left by one thread at a time. A process that forks must exec before the
// child uses groups.
class chThreadGroupMember {
public:
    // Called on the process's group receiver thread, one message at a time,
    // with no lock of the group code held. It must return quickly: every
    // membership of the process shares that thread. The call works on its own
    // copy of the callback, so it may leave or re-join its membership.
    using Callback = std::function<void(const msgObject& msg)>;

    // How many messages of one handler membership may wait in its host
    // thread's queue: a burst of 10,000 fits (about 1.5 MiB while full). A
    // handler that falls further behind loses the newest messages (counted
    // and reported) instead of growing its queue without end.
    static constexpr std::size_t kHandlerQueueLimit = 16384;

    chThreadGroupMember();
    ~chThreadGroupMember();
    chThreadGroupMember(const chThreadGroupMember&) = delete;
    chThreadGroupMember& operator=(const chThreadGroupMember&) = delete;

    // Joins the group of that name, creating it when it does not exist, and
    // hands every message posted to it from now on to the callback. A member
    // that is already joined leaves its group first. False (with the reason
    // in *errorText when given) for an invalid name, a runtime directory that
    // cannot be used or one owned by someone else.
    bool JoinThreadGroup(const std::string& name, Callback callback, std::string* errorText = nullptr);

    // The same, delivering into a message loop: each message becomes one
    // queued call of handler->onThreadMessage(msg) on the handler's host
    // thread, at most kHandlerQueueLimit of them waiting at a time. Leave
    // before the handler is destroyed.
    bool JoinThreadGroup(const std::string& name, chMessageHandler* handler, std::string* errorText = nullptr);

    // Stops delivery and leaves the group; the group ends when this was its
    // last member. Messages not yet delivered are dropped. Once it returns no
    // further delivery of this membership starts, and a delivery running on
    // another thread has finished; a delivery running on the calling thread
    // (leaving from inside the callback) finishes after it returns. So a
    // callback must not wait for a thread that leaves this same membership.
    void LeaveThreadGroup();

    bool IsJoined() const;
    std::string GroupName() const;  // "" when not joined

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

namespace platform {

// Inline, so that a program which only checks a name (a metrics reader)
// carries none of the transport.
inline bool isValidThreadGroupName(const std::string& name) { return group_wire::validGroupName(name); }

// Where the runtime scope shares its groups with a system group (root's
// system instance), makes the group's place now, so that members of that
// group can join it before anyone else has: only root makes groups there.
// Elsewhere nothing happens. False with why when it cannot be made.
bool prepareSharedThreadGroup(const std::string& name, std::string* why = nullptr);

// This process's transport counters, since it started.
struct ThreadGroupCounters {
    std::uint64_t delivered = 0;             // messages handed to members here
    std::uint64_t lostFullQueue = 0;         // posts from here a full member queue refused
    std::uint64_t removedDead = 0;           // dead members' endpoints removed by posts from here
    std::uint64_t droppedMalformed = 0;      // malformed messages dropped by members here
    std::uint64_t droppedForeign = 0;        // messages or connections from other users refused here
    std::uint64_t droppedHandlerQueue = 0;   // messages a handler member here had no queue room for
    std::uint64_t snapshotsConstructed = 0;  // chThreadGroupSnap objects built
    std::uint64_t refusedConnections = 0;    // connections to members here refused by a limit
    std::uint64_t skippedMembers = 0;        // member entries posters here left unconnected by a limit
};
ThreadGroupCounters threadGroupCounters();

// What one process spends on groups at most, so that no peer can exhaust it.
// Each is a setting (an environment variable, named by the program in
// RuntimeSettings::limitVariables, host/settings.h) with a safe default;
// beyond one, that peer is refused, never the process.
struct ThreadGroupLimits {
    // Connections the process's members hold, in all.
    std::size_t maxConnections = 512;
    // Connections from one user other than ourselves (and root).
    std::size_t maxConnectionsPerUser = 64;
    // Members one posting snapshot connects to in its group; further entries
    // get nothing.
    std::size_t maxGroupMembers = 128;
    // Of those, members listening as one user other than ourselves and root.
    std::size_t maxMembersPerUser = 32;
    // Messages waiting for one member that is behind, beyond what the
    // kernel's socket buffer holds (24 bytes each).
    std::size_t memberQueue = 16384;
    // Descriptors below the process's limit that groups never take, so that
    // the process's own checks always find one.
    std::size_t reservedDescriptors = 64;
};
// Read from the environment at the first use of a group; a host that takes
// its settings from elsewhere (or a test) may set them instead, and then
// later connections and posts follow the new ones.
ThreadGroupLimits threadGroupLimits();
void setThreadGroupLimits(const ThreadGroupLimits& limits);

// Losses per member, as posters of this process counted them: the member's
// entry, and the user it listens as. At most kMaxMemberLossEntries members
// are itemised; losses of others are counted under member "other".
struct MemberLoss {
    std::string group;
    std::string member;
    std::uint32_t uid = 0;
    std::uint64_t lost = 0;
    bool operator==(const MemberLoss&) const = default;
};
constexpr std::size_t kMaxMemberLossEntries = 32;
std::vector<MemberLoss> memberLosses();

}  // namespace platform
