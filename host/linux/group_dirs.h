// The directories of thread groups on Linux: groups/ of the runtime
// directory and one directory per group below it, made and checked apart
// from the transport that uses them, so that a program which only makes its
// groups' places (the daemon, before its member joins through the client
// library) carries no transport.
//
// Root's system instance opens its groups to one system group: groups/ is
// root's, r-x for that group and nothing for others (members reach the groups
// but cannot make one, so no member can hold a group's name against the
// service); each group directory is root's too, with the sticky bit (each
// member's entries stay its own) and the set-group-id bit (members' entries
// carry the group), rwx for that group and nothing for others. Anyone else's
// groups are private to their user (mode 0700).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform::group_dirs {

// groups/, reached through the runtime directory this process holds, not its
// path: a directory that takes that path later changes nothing for us.
std::string groupsRoot();

// Makes the directory (groupsRoot: groups/ itself, otherwise one group's)
// when it is missing and checks it: ours and private, or a shared one of
// root's system instance. Root making the system instance's groups sets
// aside whatever it finds there that it did not make. False with *why.
bool makePrivateDir(const std::string& path, std::string* why, bool groupsRoot = false);

// 1 usable, 0 absent, -1 refused (*why says so).
int inspectDir(const std::string& path, std::string* why);

// A directory we may use: a real directory, ours, with no access for others,
// or a shared one of root's system instance.
bool checkPrivateDir(const struct stat& st, const std::string& path, std::string* why);

// Whether st is a group directory shared with a system group; its gid when
// the directory at path is one.
bool isSharedDir(const struct stat& st);
bool sharedGroupOf(const std::string& path, gid_t* gid);

// Removes a group's directory once empty, except a shared one: root made it,
// and a member must never get to make it again as its own.
void removeGroupDir(const std::string& path);

// Text with the runtime directory named by its path rather than by the
// anchor the calls went through.
std::string shown(std::string text);

// Reports a refusal of someone else's directory: rare and important, but a
// poster retries on every post, so at most once per 10 s.
void noteRefusal(const std::string& why);

}  // namespace platform::group_dirs
