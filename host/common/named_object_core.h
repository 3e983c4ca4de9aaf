// What the OS layers' named objects share: the rules of creating while the
// mutex is held. Internal to the platform layer.
#pragma once

#include <string>

namespace platform::named_object_core {

// Whether GetNamedObject may create an object. Not when the caller asked for
// ordering (it holds the mutex) but the lock across processes could not be
// had: an existing object is safe to open, since it was published
// initialised, but creating one now could let another process see it before
// it is initialised.
inline bool mayCreate(bool mutexHeld, bool heldAcrossProcesses) { return !mutexHeld || heldAcrossProcesses; }

// The object of that name that the holder of the mutex (null: none) created
// and has not published yet; null when there is none. Its creator goes on
// using it before anyone else can see it.
template <typename Held>
void* pendingObject(const Held* held, const std::string& name) {
    if (held == nullptr) return nullptr;
    for (const auto& p : held->pending)
        if (p.name == name) return p.memory;
    return nullptr;
}

}  // namespace platform::named_object_core
