// Opening the devices of the adapter table just read, through the table's
// own network namespace.
//
// Each adapter-table read on Linux leaves the calling thread one datagram
// socket of the namespace it read, with the names it listed. For a second
// afterwards, opening one of those names on that thread duplicates this
// socket instead of making a new one: a scan then costs one socket, not one
// per adapter, and each device is asked in the namespace its name came from.
// Any other open makes a socket of its own in the thread's current namespace.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/adapter_source.h"

namespace platform::nl {

void rememberTableDevices(const std::vector<AdapterDescription>& adapters);

// The same for a read of the kept table (kept_table.h): for a second, the
// thread's device opens ask that table, without looking up the thread's
// namespace again for every device.
class KeptAdapterTable;
void rememberKeptTable(const std::shared_ptr<KeptAdapterTable>& table);
// The table a device open on this thread should ask, or null.
std::shared_ptr<KeptAdapterTable> keptTableForDevices();

// A descriptor of its own for asking the device: a duplicate of the table's
// socket, a new socket, or -1.
int deviceSocketFor(std::string_view name);

}  // namespace platform::nl
