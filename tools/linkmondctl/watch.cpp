// linkmondctl watch: joins "networkGroup" and "timeGroup" and prints one line
// per message: time of receipt (UTC), group, the constant's name ("-" for a
// number that is none of ours), its number in hex and both parameters. --json prints one JSON object per line; --status also re-reads
// the record after each message and shows the fields that changed.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base.h"
#include "platform/runtime.h"
#include "platform/strings.h"
#include "platform/thread_group.h"
#include "service/messages.h"
#include "state/shared_net_info.h"
#include "tools/common/tool_os.h"
#include "tools/linkmondctl/commands.h"

namespace {

struct Received {
    std::string group;
    chTime at;
    msgObject msg;
};

// The system time of receipt, UTC, ISO 8601.
std::string stamp(const chTime& t) {
    std::string s = t.toString();
    s[10] = 'T';
    return s + "Z";
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// A field's value for a person: strings escaped, as they may hold anything.
std::string text(const nlohmann::ordered_json& v) {
    if (v.is_string()) return chEscapeText(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    return v.dump();
}

// Messages travel from the receiver thread to the main thread, which prints
// (and may read the record) without holding up delivery. A printer that cannot
// keep up (its output is not read) drops the newest messages beyond the bound
// and says how many, instead of holding every message in memory.
class Queue {
public:
    static constexpr std::size_t kLimit = 4096;

    void push(Received r) {
        std::lock_guard<std::mutex> lock(mu_);
        if (items_.size() >= kLimit) {
            ++dropped_;
            return;
        }
        items_.push_back(std::move(r));
        cv_.notify_one();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        cv_.notify_one();
    }
    // False once stopped. *dropped: messages dropped since the last pop.
    bool pop(Received* out, std::uint64_t* dropped) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !items_.empty(); });
        *dropped = std::exchange(dropped_, 0);
        if (stopped_) return false;
        *out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Received> items_;  // guarded by mu_; at most kLimit
    std::uint64_t dropped_ = 0;   // guarded by mu_
    bool stopped_ = false;        // guarded by mu_
};

void reportDropped(std::uint64_t dropped) {
    if (dropped == 0) return;
    std::cerr << "linkmondctl watch: " << dropped << " message(s) dropped: the output is not read fast enough\n";
}

struct WatchOptions {
    bool json = false;
    bool status = false;
    long long count = 0;  // 0: until interrupted
};

void printLine(const Received& r, const std::vector<StatusField>* before, const std::vector<StatusField>* after,
               bool json) {
    const char* name = groupMessageName(r.msg.message);
    if (json) {
        nlohmann::ordered_json j;
        j["time"] = stamp(r.at);
        j["group"] = r.group;
        j["name"] = name != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
        j["message"] = hex(r.msg.message);
        j["wParam"] = r.msg.wParam;
        j["lParam"] = r.msg.lParam;
        if (before != nullptr && after != nullptr) {
            nlohmann::ordered_json changed = nlohmann::ordered_json::object();
            for (std::size_t i = 0; i < after->size() && i < before->size(); ++i) {
                if ((*before)[i].value != (*after)[i].value) {
                    changed[(*after)[i].key] = {{"from", (*before)[i].value}, {"to", (*after)[i].value}};
                }
            }
            j["changed"] = changed;
        }
        std::cout << j.dump() << '\n';
    } else {
        std::cout << stamp(r.at) << ' ' << r.group << ' ' << (name != nullptr ? name : "-") << ' '
                  << hex(r.msg.message) << ' ' << r.msg.wParam << ' ' << r.msg.lParam << '\n';
        if (before != nullptr && after != nullptr) {
            for (std::size_t i = 0; i < after->size() && i < before->size(); ++i) {
                if ((*before)[i].value != (*after)[i].value) {
                    std::cout << "    " << (*after)[i].key << ": " << text((*before)[i].value) << " -> "
                              << text((*after)[i].value) << '\n';
                }
            }
        }
    }
    std::cout.flush();
}

void runWatch(const WatchOptions& o) {
    std::string why;
    if (!platform::ensureRuntimeDirectory(&why)) {
        std::cerr << "linkmondctl watch: " << why << '\n';
        throw CLI::RuntimeError(1);
    }
    if (o.status && getSharedNetInfo() == nullptr) {
        std::cerr << "linkmondctl watch: cannot open the shared record in " << platform::runtimeDirectory() << '\n';
        throw CLI::RuntimeError(1);
    }

    // A stop request ends the watch through a thread of its own; set up
    // before any other thread exists (see StopRequest).
    tools::StopRequest stop;

    Queue queue;
    std::vector<std::unique_ptr<chThreadGroupMember>> members;
    for (const char* group : {NETWORK_GROUP_NAME, TIME_GROUP_NAME}) {
        auto m = std::make_unique<chThreadGroupMember>();
        const std::string name = group;
        if (!m->JoinThreadGroup(
                name, [&queue, name](const msgObject& msg) { queue.push({name, chTime::getSystemTime(), msg}); },
                &why)) {
            std::cerr << "linkmondctl watch: cannot join " << name << ": " << why << '\n';
            throw CLI::RuntimeError(1);
        }
        members.push_back(std::move(m));
    }

    std::thread signalWaiter([&queue, &stop] {
        stop.wait();
        queue.stop();
    });

    std::vector<StatusField> previous;
    if (o.status) previous = statusFields();
    long long printed = 0;
    Received r;
    std::uint64_t dropped = 0;
    while ((o.count == 0 || printed < o.count) && queue.pop(&r, &dropped)) {
        reportDropped(std::exchange(dropped, 0));
        if (o.status) {
            std::vector<StatusField> now = statusFields();
            printLine(r, &previous, &now, o.json);
            previous = std::move(now);
        } else {
            printLine(r, nullptr, nullptr, o.json);
        }
        ++printed;
    }
    reportDropped(dropped);
    members.clear();  // leave before the queue goes
    // The waiter is still waiting when the count ended the watch.
    stop.cancel();
    signalWaiter.join();
}

}  // namespace

void addWatchCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("watch", "Print every message posted to networkGroup and timeGroup");
    auto o = std::make_shared<WatchOptions>();
    cmd->add_flag("--json", o->json, "One JSON object per line");
    cmd->add_flag("--status", o->status, "After each message, show the record fields that changed");
    cmd->add_option("--count", o->count, "Stop after this many messages (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    cmd->callback([o] { runWatch(*o); });
}
