/*
 * Swaps in a change source factory whose sources produce nothing on their own, so that a test
 * drives them by hand. A successful start puts a source on a shared list; emit and report walk
 * that list on the calling thread, holding the one mutex that also guards the counters. Sources
 * keep a reference to the notifier, so it has to outlive them.
 */
#include "tests/fakes/fake_change_notifier.h"

#include <algorithm>

namespace linkmond_test {

class FakeChangeNotifier::Source final : public platform::ChangeSource {
public:
    explicit Source(FakeChangeNotifier& owner) : owner_(owner) {}
    ~Source() override {
        std::lock_guard<std::mutex> lock(owner_.m_);
        // A source that was refused or never started is not listed; the erase is then of an empty
        // range.
        owner_.live_.erase(std::remove(owner_.live_.begin(), owner_.live_.end(), this), owner_.live_.end());
    }
    bool start(Sink sink, std::string* why) override {
        std::lock_guard<std::mutex> lock(owner_.m_);
        if (owner_.fail_) {
            if (why != nullptr) *why = owner_.why_;
            return false;
        }
        // Stored before the source is listed and under the same lock, so emit never meets a listed
        // source whose sink is still to be set.
        sink_ = std::move(sink);
        ++owner_.started_;
        owner_.live_.push_back(this);
        return true;
    }
    void tell(bool working, const std::string& what) {
        if (report_) report_(working, what);
    }
    Sink sink_;  // set under the owner's lock, read under it

private:
    FakeChangeNotifier& owner_;
};

// previous_ is declared last, so the mutex and counters exist before the factory capturing this
// can be called.
FakeChangeNotifier::FakeChangeNotifier()
    : previous_(platform::setChangeSourceFactory([this]() -> std::unique_ptr<platform::ChangeSource> {
          std::lock_guard<std::mutex> lock(m_);
          ++made_;
          return std::make_unique<Source>(*this);
      })) {}

// The installed factory captures this, so it is replaced before the members go.
FakeChangeNotifier::~FakeChangeNotifier() { platform::setChangeSourceFactory(std::move(previous_)); }

void FakeChangeNotifier::failStart(std::string why) {
    std::lock_guard<std::mutex> lock(m_);
    fail_ = true;
    why_ = std::move(why);
}

// Under the lock, so that a source cannot be destroyed while its sink runs;
// the sink (a trigger's notify) takes no lock of ours.
void FakeChangeNotifier::emit(platform::ChangeEvent event) {
    std::lock_guard<std::mutex> lock(m_);
    for (Source* s : live_) s->sink_(event);
}

void FakeChangeNotifier::report(bool working, const std::string& what) {
    std::lock_guard<std::mutex> lock(m_);
    for (Source* s : live_) s->tell(working, what);
}

int FakeChangeNotifier::made() const {
    std::lock_guard<std::mutex> lock(m_);
    return made_;
}

int FakeChangeNotifier::started() const {
    std::lock_guard<std::mutex> lock(m_);
    return started_;
}

int FakeChangeNotifier::live() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(live_.size());
}

}  // namespace linkmond_test
