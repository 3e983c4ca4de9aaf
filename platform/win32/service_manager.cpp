// A Windows host reports to the service control manager itself: the module
// has nothing to add.
#include "platform/service_manager.h"

namespace platform {

void reportCycleToManager(const std::string&, const std::string&) {}
void notifyManager(const std::string&) {}

}  // namespace platform
