// Thin bodies of the notification exports.
#include "api/linkmond.h"
#include "service/notify.h"

// Both functions pass their arguments on unchanged and turn an exception into -1, so callers in C
// see the same answer as for a missing group.
LINKMOND_API int PostNetworkGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    try {
        return postNetworkGroupMessage(message, wParam, lParam);
    } catch (...) {
        return -1;
    }
}

LINKMOND_API int PostTimeGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    try {
        return postTimeGroupMessage(message, wParam, lParam);
    } catch (...) {
        return -1;
    }
}
