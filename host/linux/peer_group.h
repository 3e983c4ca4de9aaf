// The group check on a Unix-socket peer, shared by the group transport and
// the client library (which links nothing else of ours, so this stays
// header-only).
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

}  // namespace platform::linux_peer
