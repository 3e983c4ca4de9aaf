// linkmondctl watch: joins "networkGroup" and "timeGroup" and prints one line
// per message: time of receipt (UTC), group, the constant's name ("-" for a
// number that is none of ours), its number in hex and both parameters. --json
// prints one JSON object per line; --status also re-reads the record after
// each message and shows the fields that changed.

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

#include "keeper/fields.h"
#include "platform/base.h"
#include "host/runtime.h"
#include "platform/mapping_guard.h"
#include "platform/strings.h"
#include "host/thread_group.h"
#include "service/messages.h"
#include "state/shared_net_info.h"
#include "tools/common/stop_watcher.h"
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

// The service writes a field and then posts the message that announces it,
// and goes on with its cycle while we print; so the record we read for one
// message may already hold what a later message announces (the address of
// a new link is read while printing the adapter-list change before it). A
// field that one of our messages announces is therefore shown only with
// such a message, against the value shown last; a field that none
// announces shows with the first message that sees it changed.
bool announcedBy(const std::string& key, std::uint32_t message) {
    if (key == "cableConnected") return message == MSG_NETWORK_UP || message == MSG_NETWORK_DOWN;
    if (key == "localIpv4" || key == "primaryDnsIpv4" || key == "secondaryDnsIpv4")
        return message == MSG_STATUS_CHANGED;
    return true;
}

// The fields to show with message: before (as last shown) and after for each,
// in the record's order. *shown takes the new values of those fields.
struct Change {
    std::string key;
    nlohmann::ordered_json from;
    nlohmann::ordered_json to;
};
std::vector<Change> changesFor(std::uint32_t message, const std::vector<StatusField>& now,
                               std::vector<StatusField>* shown) {
    std::vector<Change> out;
    for (std::size_t i = 0; i < now.size() && i < shown->size(); ++i) {
        StatusField& last = (*shown)[i];
        if (last.value == now[i].value || !announcedBy(now[i].key, message)) continue;
        out.push_back({now[i].key, last.value, now[i].value});
        last.value = now[i].value;
    }
    return out;
}

void printLine(const Received& r, const std::vector<Change>* changes, bool json) {
    const char* name = keeper::messageName(r.msg.message);
    if (json) {
        nlohmann::ordered_json j;
        j["time"] = stamp(r.at);
        j["group"] = r.group;
        j["name"] = name != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
        j["message"] = hex(r.msg.message);
        j["wParam"] = r.msg.wParam;
        j["lParam"] = r.msg.lParam;
        if (changes != nullptr) {
            nlohmann::ordered_json changed = nlohmann::ordered_json::object();
            for (const Change& c : *changes) changed[c.key] = {{"from", c.from}, {"to", c.to}};
            j["changed"] = changed;
        }
        std::cout << j.dump() << '\n';
    } else {
        std::cout << stamp(r.at) << ' ' << r.group << ' ' << (name != nullptr ? name : "-") << ' ' << hex(r.msg.message)
                  << ' ' << r.msg.wParam << ' ' << r.msg.lParam << '\n';
        if (changes != nullptr) {
            for (const Change& c : *changes)
                std::cout << "    " << c.key << ": " << text(c.from) << " -> " << text(c.to) << '\n';
        }
    }
    std::cout.flush();
}

// A whole number of messages, 0 (no limit) or more, in decimal.
long long parseCount(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        std::cerr << "linkmondctl watch: --count takes a whole number of messages (0 for no limit), not \""
                  << chEscapeText(text) << "\"\n";
        throw CLI::RuntimeError(2);
    }
    return std::stoll(text);
}

void runWatch(const WatchOptions& o) {
    std::string why;
    if (!platform::ensureRuntimeDirectory(&why)) {
        std::cerr << "linkmondctl watch: " << chEscapeText(why) << '\n';
        throw CLI::RuntimeError(1);
    }
    if (o.status && getSharedNetInfo() == nullptr) {
        const std::string refusal = platform::lastRuntimeRefusal();
        std::cerr << "linkmondctl watch: cannot open the shared record in "
                  << chEscapeText(platform::runtimeDirectory())
                  << (refusal.empty() ? std::string() : ": " + chEscapeText(refusal)) << '\n';
        throw CLI::RuntimeError(1);
    }

    // A stop request ends the watch through a thread of its own; set up
    // before any other thread exists (see StopRequest).
    tools::StopRequest stop;

    // The record as it stood before any message could reach us: a change
    // announced after the join is then never already in it.
    std::vector<StatusField> shown;
    if (o.status) shown = statusFields();

    Queue queue;
    std::vector<std::unique_ptr<chThreadGroupMember>> members;
    for (const char* group : {NETWORK_GROUP_NAME, TIME_GROUP_NAME}) {
        auto m = std::make_unique<chThreadGroupMember>();
        const std::string name = group;
        if (!m->JoinThreadGroup(
                name,
                [&queue, name](const msgObject& msg) {
                    queue.push({name, chTime::getSystemTime(), msg});
                },
                &why)) {
            if (const std::string denied = tools::groupsPermissionProblem(); !denied.empty()) why = denied;
            std::cerr << "linkmondctl watch: cannot join " << name << ": " << chEscapeText(why) << '\n';
            throw CLI::RuntimeError(1);
        }
        members.push_back(std::move(m));
    }

    // Declared after the queue and the members: it ends first.
    const tools::StopWatcher stopWatcher(stop, [&queue] { queue.stop(); });

    long long printed = 0;
    bool saidCutShort = false;
    Received r;
    std::uint64_t dropped = 0;
    while ((o.count == 0 || printed < o.count) && queue.pop(&r, &dropped)) {
        reportDropped(std::exchange(dropped, 0));
        if (o.status) {
            // A record cut short reads as zeros until its service has made
            // it whole: no changes are made up from that.
            const std::uint64_t faults = platform::shrunkMappingFaults();
            std::vector<StatusField> fields;
            const bool cutShort =
                recordCutShort() || (fields = statusFields(), platform::shrunkMappingFaults() != faults);
            if (cutShort) {
                if (!saidCutShort)
                    std::cerr << "linkmondctl watch: the record "
                              << chEscapeText(platform::runtimeObjectName(SHARED_NET_INFO_NAME))
                              << " was cut short (truncated); its fields are shown again once it is whole\n";
                printLine(r, nullptr, o.json);
            } else {
                const std::vector<Change> changes = changesFor(r.msg.message, fields, &shown);
                printLine(r, &changes, o.json);
            }
            saidCutShort = cutShort;
        } else {
            printLine(r, nullptr, o.json);
        }
        ++printed;
    }
    reportDropped(dropped);
}

}  // namespace

void addWatchCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("watch", "Print every message posted to networkGroup and timeGroup");
    auto o = std::make_shared<WatchOptions>();
    cmd->add_flag("--json", o->json, "One JSON object per line");
    cmd->add_flag("--status", o->status, "After each message, show the record fields that changed");
    // Read as text, so that a bad value is explained in words.
    auto countText = std::make_shared<std::string>();
    CLI::Option* count =
        cmd->add_option("--count", *countText, "Stop after this many messages (default: until interrupted)")
            ->type_name("N");
    cmd->callback([o, countText, count] {
        if (count->count() != 0) o->count = parseCount(*countText);
        runWatch(*o);
    });
}
