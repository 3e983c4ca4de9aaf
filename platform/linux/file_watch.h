// Files followed through inotify. A file is watched through its directory,
// for its name: a file replaced by a rename (how resolver files and the zone
// file are written) is only seen there. A directory may also be watched for
// every name in it.
#pragma once

#include <map>
#include <set>
#include <string>

namespace platform::linux_watch {

class FileWatch {
public:
    FileWatch();  // valid() false when inotify cannot be had
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool valid() const { return fd_ >= 0; }
    // The descriptor to poll for POLLIN; -1 when not valid.
    int fd() const { return fd_; }

    // Watches path's directory for path's name, and, when path is a link
    // (/etc/resolv.conf into /run), its target's too. False when no watch
    // could be set.
    bool watchFile(const std::string& path);
    // Watches dir for name, or for every name when name is empty. False when
    // dir cannot be watched (absent, not a directory, no inotify).
    bool watchName(const std::string& dir, const std::string& name);

    struct Seen {
        bool changed = false;     // a watched name was written, created, moved or removed
        bool overflowed = false;  // the kernel's queue overflowed: anything may have changed
    };
    // Takes what is queued, without waiting.
    Seen read();

private:
    int fd_ = -1;
    std::map<int, std::set<std::string>> names_;  // watch -> file names that count
    std::set<int> anyName_;                       // watches where every name counts
};

}  // namespace platform::linux_watch
