// Who may post to a member over a Unix socket: one rule, shared by the group
// transport and the client library (which links nothing else of ours, so this
// stays header-only).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform::linux_peer {

// Whether the connection's peer belongs to the group: as its primary group
// (from SO_PEERCRED, passed in) or one of its supplementary groups
// (SO_PEERGROUPS, asked again with a larger buffer while it says ERANGE).
inline bool peerInGroup(int fd, gid_t group, gid_t primary) {
    if (primary == group) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), group) != groups.end();
        }
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return false;
}

// What a member takes posts from: its own user and root always; in a shared
// group of root's system instance also the members of that group.
struct PostingRule {
    uid_t self = 0;
    bool shared = false;
    gid_t group = 0;
};

// A new connection, judged by its peer (SO_PEERCRED, and in a shared group
// the peer's groups).
inline bool connectionAccepted(int fd, const ucred& peer, const PostingRule& rule) {
    return peer.uid == rule.self || peer.uid == 0 || (rule.shared && peerInGroup(fd, rule.group, peer.gid));
}

// One packet, judged by the credentials it carries (SCM_CREDENTIALS) and the
// user whose connection it came over. Group membership was proven by that
// connection's peer only: a descriptor handed to anyone else keeps its peer's
// groups, so a group member's connection carries packets of that same user
// alone.
inline bool packetAccepted(const ucred& sender, uid_t connectionPeer, const PostingRule& rule) {
    return sender.uid == rule.self || sender.uid == 0 || (rule.shared && sender.uid == connectionPeer);
}

}  // namespace platform::linux_peer
