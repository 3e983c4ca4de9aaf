// A real member of a thread group that collects what the group receives, for
// asserting message sequences exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace linkmond_test {

class GroupRecorder {
public:
    // Joins the group (in the current runtime directory) on a thread of its
    // own; the group is alive when the constructor returns.
    explicit GroupRecorder(const std::string& group);
    ~GroupRecorder();
    GroupRecorder(const GroupRecorder&) = delete;
    GroupRecorder& operator=(const GroupRecorder&) = delete;

    // Waits until at least n messages arrived or the bound passed; returns
    // all messages received so far.
    std::vector<msgObject> waitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));

    // Posts a marker to the group through the same path the module uses and
    // returns the numbers of everything received before it, which is then
    // consumed. Exact: nothing posted earlier on this thread can be missing.
    std::vector<std::uint32_t> messagesUntilMarker(std::chrono::milliseconds bound = std::chrono::seconds(10));

    // The number the marker carries; never one the module posts.
    static constexpr std::uint32_t kMarker = 0xB00FE;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace linkmond_test
