// Opening the runtime directory and the files in it safely, shared by the
// runtime-directory check, the named objects and the task registry.
//
// Everything is opened relative to a directory descriptor with O_NOFOLLOW, so
// a path cannot be swapped for a symlink between the check and the use.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform::linux_fs {

// Why a directory or a file was refused. One report per cause and process.
enum class Refusal {
    DirCannotCreate,
    DirNotDirectory,
    DirForeignOwner,
    DirOpenAccess,
    ObjectNotRegular,
    ObjectForeignOwner,
    ObjectWrongSize,
    ObjectIo,
    LockFile,
    NoSpace,
    LockTimeout,
    Count
};

// Reports text at most once per process for that cause (component "NamedObject").
void reportOnce(Refusal cause, const std::string& text);

// Creates the runtime directory when absent (0755 for root, whose scope is
// the system instance that every user reads; 0700 for anyone else), checks
// it and returns an O_DIRECTORY descriptor, or -1 with the cause and a
// readable reason. Trusted: a real directory owned by us or by root, writable
// by no one else.
int openRuntimeDirectory(Refusal* cause, std::string* why);
// The same for a caller that must create nothing: -1 with errno ENOENT and
// why empty when the directory does not exist.
int openExistingRuntimeDirectory(Refusal* cause, std::string* why);
// A path that reaches the held runtime directory itself ("/proc/self/fd/N"),
// for calls that take only a path (binding and connecting sockets); the
// directory's path while it has not been opened yet.
std::string runtimeAnchor();
// lstat of name in the runtime directory as its path reaches it now, walked
// afresh without following links: 0, or the errno. For telling whether an
// object held open is still the one new openers find.
int statByName(const std::string& name, struct stat* st);
// True when the directory is the caller's own (false for root's scope seen by
// another user: only read there, never create, lock or write).
bool ownsDirectory(int dirFd);

// Opens an existing file of the runtime directory for reading and writing and
// checks it: a regular file (not a symlink), owned by us, of exactly
// expectedSize bytes (when expectedSize >= 0). With readOnly given, a file of
// root's that is writable by no one else is accepted too, opened read-only,
// and *readOnly says so. Returns the descriptor; -1 with errno ENOENT when
// absent; -1 with cause and why when refused.
int openCheckedFile(int dirFd, const std::string& name, long expectedSize, Refusal* cause, std::string* why,
                    bool* readOnly = nullptr);
// The mode of the files the runtime directory's owner creates: 0644 in
// root's scope (every user maps them read-only), 0600 elsewhere.
unsigned sharedFileModeBits();

// Creates a zero-filled file of that size under a temporary name (removed
// first if a crashed creator left it), with the mode of sharedFileModeBits and
// every block reserved, so that stores into its mapping cannot fail later for
// want of space. Returns its descriptor; -1 with why (and cause, when given:
// NoSpace when the filesystem is full) on failure, leaving no file behind.
// The caller publishes it with publishFile.
int createTemporaryFile(int dirFd, const std::string& tempName, long size, std::string* why, Refusal* cause = nullptr);
// Gives the temporary file its final name unless that name exists already
// (never replaces anything), and removes the temporary name. Returns 0, or
// the errno of the failed link (EEXIST when someone else published first).
int publishFile(int dirFd, const std::string& tempName, const std::string& name);

// The temporary name this process uses for a new file of that name.
std::string temporaryName(const std::string& name);
// True for the temporary names of files of that name (any process).
bool isTemporaryNameOf(const std::string& candidate, const std::string& name);
// The creator's process id of a temporary name of any file; 0 when candidate
// is no temporary name.
long temporaryNameCreator(const std::string& candidate);

}  // namespace platform::linux_fs
