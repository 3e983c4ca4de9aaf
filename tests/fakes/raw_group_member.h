// A member of a thread group that a test controls below the group API, at
// the transport's own level: it belongs to the group but never takes a
// message (a stopped or stuck process), and it can die without leaving (a
// killed process: its resources go, its entry stays for a poster to find).
#pragma once

#include <memory>
#include <string>

namespace linkmond_test {

class RawGroupMember {
public:
    explicit RawGroupMember(const std::string& group);
    ~RawGroupMember();
    RawGroupMember(const RawGroupMember&) = delete;
    RawGroupMember& operator=(const RawGroupMember&) = delete;

    bool ok() const;
    void die();
    // Whether a poster would still find its entry in the group.
    bool entryExists() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace linkmond_test
