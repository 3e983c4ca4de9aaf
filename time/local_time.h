// Local time: the system time shifted by the record's two offsets
// (extraOffsetSeconds + zoneOffsetSeconds). The exported functions of the same
// names (api/linkmond.h) are thin wrappers; tools inside the project call these.
//
// The offsets are read afresh at every call and never written here. When no
// record can be obtained both functions use the offsets of a new record
// (0 and 28800), so local time stays the system time plus eight hours, as on
// a machine whose record was just created.
#pragma once

#include "platform/base.h"

namespace local_time {

// The current local time.
chTime timeGetLocalTime();
// Sets the system clock to localTime minus the offsets, then posts
// MSG_TIME_CHANGED and MSG_STATUS_CHANGED (parameters 0, 0) to "timeGroup".
// Returns whether the clock was set (false when the system refused: no
// privilege); the messages are posted either way, and nothing is logged.
bool timeSetLocalTime(const chTime& localTime);

}  // namespace local_time
