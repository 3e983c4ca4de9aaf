// A group member's end on Linux, the one piece the group transport and the
// client library both run: its listening socket and how it comes into its
// group's directory, what it accepts (within the caps on connections, in all
// and per user, and never from the descriptors kept in reserve), how it rests
// when it cannot accept, and how it reads and checks each packet.
//
// The standard library and POSIX only: the client library compiles it in and
// links nothing else of ours. It reports nothing itself; what is worth a line
// comes back to the caller as text, at a bounded rate.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/common/group_wire.h"
#include "host/linux/peer_group.h"

namespace platform::member_listener {

// --- The socket and its entry ------------------------------------------------

// A fresh member id: random, so that a name is not reused while a poster may
// still hold a connection cached under it.
std::uint64_t randomMemberId();

// The address of an entry of a group directory. Socket paths are limited to
// 107 bytes; a deep runtime directory and a long group name can exceed that,
// and then the entry is reached through the directory's open descriptor.
bool entryAddress(int dirFd, const std::string& dirPath, const std::string& entry, sockaddr_un* addr, socklen_t* len);

// A listening socket's beginning: AF_UNIX SOCK_SEQPACKET, non-blocking, with
// SO_PASSCRED (inherited by accepted connections, so that every packet
// carries its sender). -1 with *why.
int openMemberSocket(std::string* why);

// Binds fd as dir/entry. makeDir makes (or checks) the directory before each
// try, since the group's last member may remove it between that and the bind.
// False with *why (makeDir's own reason when it refused).
bool bindInGroup(int fd, const std::string& dir, const std::string& entry,
                 const std::function<bool(std::string* why)>& makeDir, std::string* why);

// Opens the bound entry at path to who may connect (the group's members in a
// shared group, else our own user alone), then listens. False with *why.
bool startListening(int fd, const std::string& path, bool shared, std::string* why);

// --- Reading ---------------------------------------------------------------

enum class Received {
    Message,    // *out and *sender hold one
    Nothing,    // nothing waits now
    Closed,     // the poster went (or the connection broke)
    Foreign,    // dropped: not from a sender the rule accepts
    Malformed,  // dropped: no well-formed packet
};

// Reads one packet from a connection accepted from connectionPeer and judges
// it: its sender again (a descriptor can be handed on), then its bytes.
// Descriptors passed along are closed unread.
Received receivePacket(int fd, uid_t connectionPeer, const linux_peer::PostingRule& rule, group_wire::Message* out,
                       uid_t* sender);

// --- Accepting within bounds -----------------------------------------------

struct Limits {
    std::size_t maxConnections = 512;        // connections held in all
    std::size_t maxConnectionsPerUser = 64;  // from one user other than ourselves and root
    std::size_t reservedDescriptors = 64;    // below the descriptor limit, never taken
};

// What a refusal by each cap says; the layer that names the settings gives
// the words.
struct CapWords {
    std::string total = "the process holds its most connections";
    std::string perUser = "that user holds its most connections";
};

// Whether fd lies among the descriptors kept for the process's own checks.
// Descriptors are handed out lowest first, so one this high means nearly all
// below it are taken.
bool inReserve(int fd, std::size_t reserved);

// A line worth reporting: level 3 a warning, 4 an error.
struct Line {
    int level = 3;
    std::string text;
};

// The connections a process's members hold, judged against the caps, and
// the accept loop that keeps them. Not thread-safe: the owner guards it.
class ConnectionBounds {
public:
    // How long a listener rests after accept failed for want of descriptors
    // or memory: doubling from the first to the longest while it keeps
    // failing, back to the first once a connection is taken.
    static constexpr long kFirstPauseMs = 50;
    static constexpr long kLongestPauseMs = 2000;

    explicit ConnectionBounds(CapWords words = {}) : words_(std::move(words)) {}

    struct Outcome {
        std::size_t foreign = 0;  // closed: the rule does not take their peer
        std::size_t refused = 0;  // closed: beyond a cap or in the reserve
        // Accept failed for want of resources: the listener should rest this
        // long (or until a connection closes); 0 when it need not.
        long pauseMs = 0;
        std::vector<Line> lines;  // what is due to be reported
    };

    // Accepts at most 64 connections waiting on listenFd for a member of
    // group. Each is judged by its peer (rule), then by the caps; one that
    // passes goes to keep(fd, peer), which owns it from then on: true when it
    // kept it (counted here until released), false when it could not (it has
    // closed it).
    Outcome acceptPending(int listenFd, const std::string& group, const linux_peer::PostingRule& rule,
                          const Limits& limits, const std::function<bool(int fd, uid_t peer)>& keep);

    // A connection kept earlier is closed: its share goes back.
    void released(uid_t peer);

    std::size_t connections() const { return connections_; }

private:
    // Why a new connection on fd from peer must be refused, or null.
    const char* refusal(int fd, uid_t peer, uid_t self, const Limits& limits) const;

    CapWords words_;
    std::size_t connections_ = 0;
    std::unordered_map<uid_t, std::size_t> byUser_;
    long pauseMs_ = 0;
    std::uint64_t refusedUnreported_ = 0;
    std::int64_t lastRefusalLineNs_ = INT64_MIN;
    std::int64_t lastPauseLineNs_ = INT64_MIN;
};

// A listener's rest: a timer descriptor that polls readable when the rest is
// over. The owner watches it beside its listeners.
class PauseTimer {
public:
    PauseTimer();
    ~PauseTimer();
    PauseTimer(const PauseTimer&) = delete;
    PauseTimer& operator=(const PauseTimer&) = delete;

    int fd() const { return fd_; }
    // Rings once, ms from now. False when it cannot (no rest is possible).
    bool arm(long ms);
    // Takes the ring and stops the timer.
    void disarm();

private:
    int fd_ = -1;
};

}  // namespace platform::member_listener
