// Exact message sequences from a GroupInbox: a marker posted after the code
// under test, through the same posting function and so the same snapshot,
// arrives after everything that code posted from this thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "service/notify.h"
#include "tests/fakes/group_inbox.h"

namespace linkmond_test {

// Never a number the module posts.
inline constexpr std::uint32_t kGroupMarker = 0xB00FE;

// The numbers the inbox received before the marker, which poster posts now.
inline std::vector<std::uint32_t> messagesBeforeMarker(GroupInbox& inbox,
                                                       int (*poster)(std::uint32_t, std::uint32_t,
                                                                     std::int32_t) = &postNetworkGroupMessage,
                                                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    poster(kGroupMarker, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto isMarker = [](const GroupMessage& m) { return m.message == kGroupMarker; };
    std::vector<GroupMessage> got = inbox.received();
    while (std::none_of(got.begin(), got.end(), isMarker)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw std::runtime_error("the marker never arrived");
        got = inbox.waitFor(got.size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    std::vector<std::uint32_t> before;
    for (auto it = got.begin(); !isMarker(*it); ++it) before.push_back(it->message);
    return before;
}

}  // namespace linkmond_test
