// Thin bodies of the local-time exports.
#include "api/linkmond.hpp"
#include "time/local_time.h"

// Both functions forward to local_time; on an exception, reading falls back to
// chTime::getSystemTime(), while setting returns false, as for a refused clock.
LINKMOND_API chTime timeGetLocalTime() {
    try {
        return local_time::timeGetLocalTime();
    } catch (...) {
        return chTime::getSystemTime();
    }
}

LINKMOND_API bool timeSetLocalTime(const chTime& localTime) {
    try {
        return local_time::timeSetLocalTime(localTime);
    } catch (...) {
        return false;
    }
}
