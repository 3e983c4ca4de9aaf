#include <pthread.h>

#include "host/common/os_thread.h"

namespace platform {
void osNameCurrentThread(const std::string& name) {
    // The kernel keeps 15 bytes and the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace platform
