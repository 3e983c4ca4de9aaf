// The field keeper beside the daemon's service: a program of its own
// (linkmond-keeper), run as the daemon's child. The keeper says on its
// stdout whether it started ("started", or "not started: <why>") and ends
// when its stdin closes, so that it never outlives the daemon.
//
// A keeper that cannot start (another process keeps the record) is said
// once and not tried again: the daemon goes on without one. A keeper that
// ends while the daemon runs is started again after 1 s, then 2 s, 4 s ...
// up to a minute when it keeps ending; the back-off starts afresh once one
// has run for a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/linkmond/child_process.h"

class KeeperSupervisor {
public:
    struct Timing {
        std::chrono::milliseconds firstBackOff = std::chrono::seconds(1);
        std::chrono::milliseconds maxBackOff = std::chrono::seconds(60);
        // A keeper that ran this long ended by chance, not by a fault that
        // ends each one at once.
        std::chrono::milliseconds steadyRun = std::chrono::seconds(60);
        // How long a keeper may take to say whether it started.
        std::chrono::milliseconds startBound = std::chrono::seconds(30);
        // How long it may take to end once told to.
        std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
    };

    explicit KeeperSupervisor(std::string program) : KeeperSupervisor(std::move(program), Timing{}) {}
    KeeperSupervisor(std::string program, Timing timing);
    ~KeeperSupervisor();  // stop()s
    KeeperSupervisor(const KeeperSupervisor&) = delete;
    KeeperSupervisor& operator=(const KeeperSupervisor&) = delete;

    // Starts the keeper and waits until it said whether it started (each
    // outcome logged), then keeps it running on a thread of its own.
    void start();
    // Tells the keeper to end, waits for it (killing it after the grace),
    // and starts no other.
    void stop();

private:
    enum class Outcome { Started, Refused, Ended };
    // Runs one keeper up to its word. Refused and Ended say why in *why.
    Outcome launch(std::string* why);
    void superviseLoop();
    // Waits d or until stop(); false once stopping.
    bool pause(std::chrono::milliseconds d);
    bool stopping();

    std::string program_;
    Timing timing_;
    std::chrono::steady_clock::time_point startedAt_;  // of the running keeper
    std::mutex m_;
    std::condition_variable cv_;
    std::unique_ptr<ChildProcess> child_;  // guarded by m_ (for stop's word); read by the thread
    bool stopping_ = false;                // guarded by m_
    std::thread thread_;
};
