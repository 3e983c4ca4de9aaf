// The service framework: a service is a message handler with a host thread of
// its own, started and stopped through setupService and cleanupService.
//
// Life of a service:
//  - setupService starts a framework thread named after the service, hosts
//    the instance on it and queues the onStart hook there.
//  - onStart runs on that thread. When it returns false the service ends at
//    once: the thread stops, nothing more reaches the instance, and onStop is
//    never called for that start.
//  - cleanupService runs onStop on the host thread (when onStart has returned
//    true), then ends the loop from inside it and joins the thread: nothing
//    queued after onStop runs, and once cleanupService returns no hook, queued
//    call, timer tick or group message reaches the instance, also when other
//    threads go on posting to it.
//  - A service may be set up again after cleanupService, on a new thread.
//
// setupService and cleanupService are called by one controlling thread at a
// time. Hooks must not call setupService; cleanupService may be called from
// the service's own thread (a call of the service stopping it), in which case
// the loop ends when that call returns and the thread is not waited for.
//
// A Service destroyed while still running ends its thread without onStop: by
// the time the base destructor runs, the derived part is gone. A class whose
// instance can be destroyed while running calls cleanupService at the start
// of its own destructor.
#pragma once

#include <memory>
#include <string>

#include "host/thread.h"

class Service : public chMessageHandler {
public:
    Service();
    ~Service() override;

    // Starts the service as described above. With flag true it waits until
    // onStart has returned on the host thread and returns onStart's result;
    // with flag false it returns once onStart is queued (true) without waiting.
    // False when the service is already running or its thread cannot start.
    // The name is copied.
    bool setupService(const std::string& name, bool flag);
    // Stops the service as described above. Harmless when not running.
    void cleanupService();

    virtual bool onStart() { return true; }
    virtual void onStop() {}

    // The name given to the last setupService; "" before.
    std::string serviceName() const;

    struct Impl;

private:
    std::unique_ptr<Impl> serviceImpl_;
};
