/*
 * Keeps one keeper process running, launching it again with growing waits when it ends. start()
 * makes the first launch on the caller's thread, then superviseLoop() takes over on its own
 * thread. launch() judges by the child's first line: a refusal ends the supervision, any other
 * failure is tried again. m_ guards stopping_ and each change of child_, because stop() closes the
 * child's stdin from another thread before it joins the loop.
 */
#include "tools/linkmond/keeper_supervisor.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/strings.h"

namespace {

constexpr const char* kModule = "linkmond";
constexpr const char* kStarted = "started";
constexpr const char* kNotStarted = "not started: ";

// 2000 ms gives "2 s", but 1500 ms stays "1500 ms", so nothing is rounded away.
std::string secondsText(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

KeeperSupervisor::KeeperSupervisor(std::string program, Timing timing)
    : program_(std::move(program)), timing_(timing) {}

KeeperSupervisor::~KeeperSupervisor() { stop(); }

bool KeeperSupervisor::stopping() {
    std::lock_guard<std::mutex> lock(m_);
    return stopping_;
}

// True once d has passed, false as soon as stop() is called. The predicate is tested before the
// wait too, so an earlier stop() is not slept through.
bool KeeperSupervisor::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(m_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

// The child stays local until it says it started, so stop() cannot reach it before then and its
// join may last through startBound.
KeeperSupervisor::Outcome KeeperSupervisor::launch(std::string* why) {
    std::unique_ptr<ChildProcess> child = ChildProcess::start(program_, {program_, "--supervised"}, why);
    // A program that cannot be run now will not be runnable a second later.
    if (!child) return Outcome::Refused;
    std::string line;
    bool timedOut = false;
    const bool said = child->readLine(&line, timing_.startBound, &timedOut);
    if (said && line == kStarted) {
        startedAt_ = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_);
        child_ = std::move(child);
        return Outcome::Started;
    }
    const std::string pid = std::to_string(child->pid());
    if (said && line.rfind(kNotStarted, 0) == 0) {
        // Its reason, escaped by the keeper: one line of text.
        *why = line.substr(std::string(kNotStarted).size());
        child->end(timing_.stopGrace);
        return Outcome::Refused;
    }
    if (said) {
        *why = "process " + pid + " said \"" + chEscapeText(line) + "\" instead of whether it started; " +
               child->end(timing_.stopGrace);
    } else if (timedOut) {
        *why = "process " + pid + " did not say within " + secondsText(timing_.startBound) + " whether it started; " +
               child->end(timing_.stopGrace);
    } else {
        *why = "process " + pid + " ended before it started: " + child->end(timing_.stopGrace);
    }
    return Outcome::Ended;
}

// After a launch that left a thread, call stop() before start() again, even if the loop has given
// up: assigning to a joinable std::thread terminates the process.
void KeeperSupervisor::start() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = false;
    }
    std::string why;
    switch (launch(&why)) {
    case Outcome::Started: SpdLog_ModuleTrace(2, kModule, "keeper started (process %lu)", child_->pid()); break;
    case Outcome::Refused: SpdLog_ModuleTrace(3, kModule, "keeper not started: %s", why.c_str()); return;
    case Outcome::Ended:
        // Whatever ended it may pass: tried again, as a keeper that died is.
        SpdLog_ModuleTrace(3, kModule, "keeper not started: %s; starting it again in %s", why.c_str(),
                           secondsText(timing_.firstBackOff).c_str());
        break;
    }
    thread_ = std::thread([this] { superviseLoop(); });
}

void KeeperSupervisor::superviseLoop() {
    auto backOff = timing_.firstBackOff;
    // No child here means the first launch ended early, so the loop begins with the pause.
    bool running = child_ != nullptr;
    while (true) {
        if (running) {
            // Until it ends, or stop() told it to end and its grace is over.
            std::string how;
            std::chrono::steady_clock::time_point told{};
            // Waits in slices without holding m_, so stop() can take the lock meanwhile and is
            // noticed within about half a second.
            while (!child_->waitFor(std::chrono::milliseconds(500), &how)) {
                if (!stopping()) continue;
                const auto now = std::chrono::steady_clock::now();
                // A zero told means the grace has not begun; it counts from this point, not from
                // the call of stop().
                if (told == std::chrono::steady_clock::time_point{}) {
                    // stop() may have come before this keeper was ours to tell.
                    std::lock_guard<std::mutex> lock(m_);
                    child_->closeStdin();
                    told = now;
                } else if (now - told >= timing_.stopGrace) {
                    child_->kill();
                }
            }
            const unsigned long pid = child_->pid();
            {
                // Reset under the lock, so stop() finds either a live child or null.
                std::lock_guard<std::mutex> lock(m_);
                child_.reset();
                if (stopping_) return;
            }
            if (std::chrono::steady_clock::now() - startedAt_ >= timing_.steadyRun) backOff = timing_.firstBackOff;
            SpdLog_ModuleTrace(3, kModule, "keeper (process %lu) ended: %s; starting it again in %s", pid, how.c_str(),
                               secondsText(backOff).c_str());
        }
        if (!pause(backOff)) return;
        const auto waited = backOff;
        // Doubled before the launch, so that a failure logs the wait to come. With 1 s first and 5
        // s at most, the waits are 1, 2, 4, 5, 5.
        backOff = std::min(backOff * 2, timing_.maxBackOff);
        std::string why;
        switch (launch(&why)) {
        case Outcome::Started:
            SpdLog_ModuleTrace(2, kModule, "keeper started again (process %lu) after %s", child_->pid(),
                               secondsText(waited).c_str());
            running = true;
            break;
        case Outcome::Refused: SpdLog_ModuleTrace(3, kModule, "keeper not started: %s", why.c_str()); return;
        case Outcome::Ended:
            SpdLog_ModuleTrace(3, kModule, "keeper not started: %s; starting it again in %s", why.c_str(),
                               secondsText(backOff).c_str());
            running = false;
            break;
        }
        // A keeper started while stop() came: the loop above ends it.
    }
}

void KeeperSupervisor::stop() {
    {
        // Set under the lock, or pause() could miss the notification between its test and its
        // sleep.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        if (child_) child_->closeStdin();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}
