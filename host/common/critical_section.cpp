#include "platform/base.h"

int chCriticalSection::Lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return 1;
}

void chCriticalSection::Unlock() {
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    mutex_.unlock();
}

// Only the holder ever stores its own id, so a thread that reads its own id
// here really holds the lock; any other value means it does not.
int chCriticalSection::IsLockedByThisThread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? 1 : 0;
}
