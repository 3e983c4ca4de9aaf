// What each OS layer provides for chTime: the default clock setter. (The
// clock source is chTime::getSystemTime itself, defined by the OS layer.)
#pragma once

#include "platform/base.h"

namespace platform {
// Sets the machine's wall clock; needs the privilege to do so.
bool osSetSystemClock(const chTime& t);
}  // namespace platform

#include "platform/clock_state.h"

namespace platform {
// The OS's own clock-synchronisation state, behind clockSync()'s seam.
ClockSync osClockSync();
}  // namespace platform
