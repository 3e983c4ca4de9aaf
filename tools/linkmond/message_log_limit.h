// How many of the group messages it hears the daemon logs one by one. Any
// member of a group may post anything as fast as it likes; a line for every
// post would let it fill the disk and bury what matters. So per kind of
// message and per sender, the first few of each window are logged and the
// rest only counted, then summed up in one line once the window is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tools {

class MessageLogLimit {
public:
    using Clock = std::chrono::steady_clock;

    struct Summary {
        std::uint32_t kind;
        std::uint32_t sender;
        std::uint64_t more;  // not logged in that window
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    // perWindow lines per kind and sender in each window; the window opens
    // with the first message of its kind and sender.
    explicit MessageLogLimit(unsigned perWindow = 5, Clock::duration window = std::chrono::seconds(1))
        : perWindow_(perWindow), window_(window) {}

    // Whether the message is to be logged; counted when it is not. Asking
    // due() first keeps the lines in order: a window that is over is then
    // summed up before the first line of the next.
    bool admit(std::uint32_t kind, std::uint32_t sender, Clock::time_point now) {
        auto [it, opened] = windows_.try_emplace({kind, sender}, Window{now, 0, 0});
        Window& w = it->second;
        if (!opened && now - w.start >= window_) {
            if (w.more != 0) ended_.push_back({kind, sender, w.more});
            w = Window{now, 0, 0};
        }
        if (w.logged < perWindow_) {
            ++w.logged;
            return true;
        }
        ++w.more;
        return false;
    }

    // The windows over by now in which something was left out (in order of
    // kind and sender after any a new window replaced); they are forgotten,
    // so each is summed up once.
    std::vector<Summary> due(Clock::time_point now) {
        std::vector<Summary> out;
        out.swap(ended_);
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (now - it->second.start < window_) {
                ++it;
                continue;
            }
            if (it->second.more != 0) out.push_back({it->first.first, it->first.second, it->second.more});
            it = windows_.erase(it);
        }
        return out;
    }

    Clock::duration window() const { return window_; }

private:
    struct Window {
        Clock::time_point start;
        unsigned logged;
        std::uint64_t more;
    };
    unsigned perWindow_;
    Clock::duration window_;
    // Bounded by the kinds the caller tells apart times the senders it
    // hears, and emptied of windows that are over.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Window> windows_;
    std::vector<Summary> ended_;  // windows a new one replaced before due()
};

}  // namespace tools
