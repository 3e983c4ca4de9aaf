// Compiled, never run (the test api.message_numbers_match_the_library): the
// message numbers a host takes from the public header are the ones the
// library posts. A number that drifted on either side stops the compiler.
#include "api/linkmond.h"

namespace {
constexpr unsigned long kHeader[] = {MSG_TIME_CHANGED, MSG_STATUS_CHANGED, MSG_NETWORK_UP, MSG_NETWORK_DOWN,
                                     MSG_ADAPTERS_CHANGED};
}  // namespace

// The library's own names are constants of the same spelling.
#undef MSG_TIME_CHANGED
#undef MSG_STATUS_CHANGED
#undef MSG_NETWORK_UP
#undef MSG_NETWORK_DOWN
#undef MSG_ADAPTERS_CHANGED
#include "service/messages.h"

static_assert(kHeader[0] == MSG_TIME_CHANGED, "MSG_TIME_CHANGED differs between linkmond.h and the library");
static_assert(kHeader[1] == MSG_STATUS_CHANGED, "MSG_STATUS_CHANGED differs between linkmond.h and the library");
static_assert(kHeader[2] == MSG_NETWORK_UP, "MSG_NETWORK_UP differs between linkmond.h and the library");
static_assert(kHeader[3] == MSG_NETWORK_DOWN, "MSG_NETWORK_DOWN differs between linkmond.h and the library");
static_assert(kHeader[4] == MSG_ADAPTERS_CHANGED, "MSG_ADAPTERS_CHANGED differs between linkmond.h and the library");
