// The metrics file is kept only where a runtime directory is.
#include "service/metrics.h"

namespace service {

bool readMetricsFile(ServiceMetrics*, std::string* why) {
    if (why) *why = "metrics are not kept on Windows";
    return false;
}

}  // namespace service
