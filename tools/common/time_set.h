// Setting local time from the command line (linkmondctl time set), apart
// from the command line itself so that tests drive it in-process through the
// clock setter and the clock-state seams, never the real clock.
#pragma once

#include <ostream>
#include <string>

namespace tools {

struct TimeSetRequest {
    std::string text;     // "YYYY-MM-DD HH:MM:SS[.mmm]"
    bool utc = false;     // text is the system time (UTC), not local time
    bool dryRun = false;  // show what would be set, set nothing
    bool force = false;   // set it even on a clock kept synchronised
};

// Shows the system time (UTC) it will set and the offsets it used, then
// sets it and announces the change to "timeGroup" (MSG_TIME_CHANGED, then
// MSG_STATUS_CHANGED). Returns the exit status: 0 when set (or shown, for a
// dry run); 2 for a text that is no time; 1 when there is no record, when
// the kernel reports the clock synchronised and force is not given (nothing
// set, nothing announced), or when the system refused to set the clock (the
// change is announced all the same, as the library's timeSetLocalTime does).
int runTimeSet(const TimeSetRequest& request, std::ostream& out, std::ostream& err);

// Whether the record exists, found without creating it; false with why.
bool recordExists(std::string* why);

}  // namespace tools
