// The field keeper: a component of its own, beside the service, that keeps
// the record fields the service does not write (netmask, gateway, MAC, the
// IPv6 fields, the IPv6 conflict flag, clock trust, zone offset) true for
// the adapter whose IPv4 address the service publishes.
//
// It opens the record as any other component does, writes only its fields,
// and is the only keeper of a record (a claim that ends with its process).
// It looks again after a route, address or link event, after a message of
// the service's on "networkGroup", at each change of the zone's offset, and
// every poll period as a safety net.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keeper/fields.h"

class chNamedObjectWriter;
class chThreadGroupMember;
namespace service {
class ChangeTrigger;
}

namespace keeper {

// The OS's view of one adapter, fetched afresh on each call.
class NetworkSource {
public:
    virtual ~NetworkSource() = default;
    // The fields for the adapter that carries localIpv4 (network byte order),
    // all zeros when none does or localIpv4 is 0. False when the OS could not
    // be read: the record is then left as it is.
    virtual bool read(std::uint32_t localIpv4, NetworkFields& out) = 0;
};

// The OS's change notifications for what NetworkSource reads.
class EventSource {
public:
    virtual ~EventSource() = default;
    // Calls changed from a thread of its own until destroyed (the destructor
    // waits for a call in progress). False with why when it cannot listen.
    virtual bool start(std::function<void()> changed, std::string* why) = 0;
};

// The OS's sources (keeper/<os>/).
std::unique_ptr<NetworkSource> makeOsNetworkSource();
std::unique_ptr<EventSource> makeOsEventSource();

class Keeper {
public:
    struct Options {
        std::chrono::milliseconds poll = std::chrono::seconds(10);
        bool joinNetworkGroup = true;
        // Called once, from the keeper's poll, when the record it keeps is no
        // longer the one its name reaches (the runtime directory removed or
        // the record replaced): whatever it writes then reaches no one.
        std::function<void()> recordLost;
    };

    Keeper(std::unique_ptr<NetworkSource> network, std::unique_ptr<EventSource> events, Options options);
    Keeper(std::unique_ptr<NetworkSource> network, std::unique_ptr<EventSource> events)
        : Keeper(std::move(network), std::move(events), Options{}) {}
    ~Keeper();  // stops
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Claims the record, fills it once, then follows changes on threads of
    // its own. False with why (another keeper's process named) when the
    // record cannot be had or kept by us.
    bool start(std::string* why);
    void stop();

    // One look at everything, as the threads do it: stores what changed and
    // announces it. Returns the bits of the fields it changed.
    std::uint32_t refresh();

    // How many refreshes ran; for tests and benchmarks.
    std::uint64_t refreshes() const;

private:
    void pollLoop();

    std::unique_ptr<NetworkSource> network_;
    std::unique_ptr<EventSource> events_;
    Options options_;
    SharedNetInfo* info_ = nullptr;
    std::unique_ptr<chNamedObjectWriter> claim_;
    std::unique_ptr<service::ChangeTrigger> trigger_;
    std::unique_ptr<chThreadGroupMember> member_;

    std::mutex refreshMutex_;                      // one refresh at a time
    std::atomic<std::uint32_t> lastLocalIpv4_{0};  // the address of the last refresh
    // The record's netmask and zone offset as the last refresh left them.
    std::atomic<std::uint32_t> lastNetmaskIpv4_{0};
    std::atomic<std::int32_t> lastZoneOffset_{0};
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;        // guarded by m_
    std::uint64_t refreshes_ = 0;  // guarded by m_
    std::thread poller_;
};

}  // namespace keeper
