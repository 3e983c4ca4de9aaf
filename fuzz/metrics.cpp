// The metrics file: written by the service's process, read by anyone who
// trusts its owner, so the reader still takes only what the writer writes.
//
// Input: the file's text. What is accepted must come back the same through
// the writer's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    service::ServiceMetrics parsed;
    if (!service::parseMetrics(text, &parsed)) return 0;
    if (parsed.announced.size() > service::kMaxAnnouncedKinds) std::abort();
    service::ServiceMetrics again;
    if (!service::parseMetrics(service::formatMetrics(parsed), &again) || !(again == parsed)) std::abort();
    return 0;
}
