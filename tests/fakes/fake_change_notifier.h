// A stand-in for the OS's change notifications, installed as the service's
// change source factory for its scope:
//
//   FakeChangeNotifier changes;
//   ... start the service ...
//   changes.emit(platform::ChangeEvent::Changed);
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/change_events.h"

namespace linkmond_test {

class FakeChangeNotifier {
public:
    FakeChangeNotifier();
    ~FakeChangeNotifier();  // puts back the factory installed before
    FakeChangeNotifier(const FakeChangeNotifier&) = delete;
    FakeChangeNotifier& operator=(const FakeChangeNotifier&) = delete;

    // Sources made from now on refuse to start, giving why.
    void failStart(std::string why);
    // Hands the event to every started source that still lives, on the
    // calling thread.
    void emit(platform::ChangeEvent event);
    // Tells every started source's report, as a source whose notifications
    // failed (working false) or came back does.
    void report(bool working, const std::string& what);
    int made() const;     // sources the factory made
    int started() const;  // of those, started successfully
    int live() const;     // started and not yet destroyed

private:
    class Source;
    mutable std::mutex m_;
    std::vector<Source*> live_;  // guarded by m_
    int made_ = 0;               // guarded by m_
    int started_ = 0;            // guarded by m_
    bool fail_ = false;          // guarded by m_
    std::string why_;            // guarded by m_
    platform::ChangeSourceFactory previous_;
};

}  // namespace linkmond_test
