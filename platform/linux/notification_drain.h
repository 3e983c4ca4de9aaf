// Reading a notification socket dry, apart from the socket, so that its
// outcomes (lost notifications above all) can be fed in by a test.
#pragma once

#include <functional>
#include <memory>

#include "platform/change_events.h"

namespace platform::nl {

enum class ReceiveOutcome {
    Data,         // a datagram was read that changed what the scan reads
    Unchanged,    // a datagram was read that changed nothing the scan reads
    Interrupted,  // EINTR: read again
    Overrun,      // ENOBUFS: the kernel dropped notifications
    Empty,        // EAGAIN: nothing more for now
    Failed,       // anything else: the socket is of no further use
};

// Calls receive until it gives Empty or Failed. Each Overrun gives one Lost
// at once; datagrams that changed something, read after the last Overrun,
// give one Changed at the end (those before it are covered by the Lost).
// False when the socket failed.
bool drainNotifications(const std::function<ReceiveOutcome()>& receive, const ChangeSource::Sink& sink);

// The OS change source with a notification socket of that many bytes (the
// kernel may round it), so that a test can make it overflow.
std::unique_ptr<ChangeSource> makeLinuxChangeSource(int receiveBufferBytes);

}  // namespace platform::nl
