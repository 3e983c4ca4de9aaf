// The service framework: a service is a message handler with a host thread of
// its own, started and stopped through setupService and cleanupService.
#pragma once

#include <string>

#include "platform/thread.h"

class Service : public chMessageHandler {
public:
    Service();
    ~Service() override;

    // Registers the instance under that name, starts its host thread and calls
    // onStart on it. See the implementation notes for the flag.
    bool setupService(const std::string& name, bool flag);
    // Calls onStop on the host thread, ends its loop and joins it. After it
    // returns no hook, queued call or timer tick reaches the instance.
    void cleanupService();

    virtual bool onStart() { return true; }
    virtual void onStop() {}

    struct Impl;
private:
    Impl* serviceImpl_ = nullptr;
};

// Six octets of this machine's hardware address, first octet first; valid for
// the life of the process. It is the address of the non-loopback interface
// with the lowest interface index that has a non-zero 6-byte hardware address,
// as seen at the first call in this process (in its network namespace); six
// zero octets when there is none.
const unsigned char* sysGetMAC();
