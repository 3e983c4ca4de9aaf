// What each OS layer provides for the adapter calls (adapter_calls.h).
#pragma once

#include <cstdint>

#include "platform/adapter_calls.h"
#include "platform/adapter_source.h"

namespace platform {

// The table adapterCalls() gives while none is installed.
const AdapterCalls& osAdapterCalls();

// The sources the stand-in calls use while none is installed; null where the
// OS layer has none (the calls then fail as if no adapter were there).
AdapterTableSource* osAdapterTableSource();
DeviceSource* osDeviceSource();

// Which view of the adapters the calling thread has, so that a table kept for
// the size protocol's retry is never handed to a thread that has since moved
// to another one. 0 when it cannot be told (nothing is then kept).
std::uint64_t osAdapterView();

}  // namespace platform
