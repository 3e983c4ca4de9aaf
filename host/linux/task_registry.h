// Test seams of the task registry (task_id.cpp). The moments a hook sees are
// the narrow windows in which a task's slot changes hands; holding a thread
// there makes a race between registering and ending tasks deterministic.
#pragma once

#include <cstdint>

namespace platform::task_registry {

enum class Stage {
    SlotClaimed,    // a registering thread has claimed a slot and is about to lock it
    SlotReleasing,  // an ending thread is about to give its slot up
};

// Called on the thread concerned at each of those moments; null for none.
using Hook = void (*)(Stage stage, std::uint32_t slot);
void setHook(Hook hook);

// The slot the next registration in any process tries first.
void setNextSlot(std::uint32_t slot);

}  // namespace platform::task_registry
