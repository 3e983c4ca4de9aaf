#include "keeper/keeper.h"

#include <cstdio>
#include <cstring>

#include "host/named_object.h"
#include "host/runtime.h"
#include "host/thread_group.h"
#include "platform/base.h"
#include "platform/change_events.h"
#include "platform/mapping_guard.h"
#include "service/change_trigger.h"
#include "service/messages.h"
#include "service/notify.h"

namespace keeper {

namespace {

std::string describeHolder(const NamedObjectWriterInfo& who) {
    if (!who.held) return "";
    if (who.processId == 0) return " (by a process that has not said which yet)";
    char task[16];
    std::snprintf(task, sizeof task, "0x%08x", who.taskId);
    return ": process " + std::to_string(who.processId) + " (task " + task + ")";
}

}  // namespace

Keeper::Keeper(std::unique_ptr<NetworkSource> network, std::unique_ptr<EventSource> events, Options options)
    : network_(std::move(network)), events_(std::move(events)), options_(options) {}

Keeper::~Keeper() { stop(); }

bool Keeper::start(std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    info_ = getSharedNetInfo();
    const std::string record = platform::runtimeObjectName(SHARED_NET_INFO_NAME);
    if (info_ == nullptr) {
        *why = "cannot use the shared record " + record + ": " + platform::lastRuntimeRefusal();
        return false;
    }
    if (platform::isNamedObjectReadOnly(info_)) {
        *why = "the shared record " + record + " is read-only for this user";
        return false;
    }
    claim_ = std::make_unique<chNamedObjectWriter>();
    std::string claimWhy;
    if (!claim_->Claim(KEEPER_CLAIM_NAME, etlGetCurrentTaskId(), &claimWhy)) {
        const NamedObjectWriterInfo holder = GetNamedObjectWriter(KEEPER_CLAIM_NAME);
        *why = holder.held ? "another keeper keeps " + record + " already" + describeHolder(holder)
                           : "cannot claim the keeping of " + record + ": " + claimWhy;
        claim_.reset();
        return false;
    }
    // Listening first, then the first look: a change in between is then
    // looked at again rather than missed.
    //
    // The kernel's filter keeps what cannot matter away, so what reaches the
    // trigger is a change of the adapter's own: looked at within 20 ms even
    // right after another look, at most 50 looks a second in a storm.
    service::TriggerTiming timing;
    timing.minGap = std::chrono::milliseconds(20);
    timing.maxWait = std::chrono::milliseconds(20);
    trigger_ = std::make_unique<service::ChangeTrigger>([this] { refresh(); }, timing);
    if (events_) {
        auto* trigger = trigger_.get();
        std::string eventsWhy;
        // Without notifications the poll still keeps the fields, only later.
        if (!events_->start([trigger] { trigger->notify(platform::ChangeEvent::Changed); }, &eventsWhy))
            events_.reset();
    }
    if (options_.joinNetworkGroup) {
        // The service's messages say the published address may be new. With
        // the OS's notifications, only a new address matters: its other
        // messages follow changes that those notifications report already.
        member_ = std::make_unique<chThreadGroupMember>();
        std::string joinWhy;
        auto* trigger = trigger_.get();
        const bool notified = events_ != nullptr;
        if (!member_->JoinThreadGroup(
                NETWORK_GROUP_NAME,
                [this, trigger, notified](const msgObject& msg) {
                    if (msg.message == MSG_KEEPER_FIELDS_CHANGED) return;
                    // The same address, and our fields as we left them (a
                    // record made afresh, after its owner cut it short, has
                    // lost them; our mapping of it reads it again first).
                    platform::reattachShrunkMappings();
                    if (notified && loadSharedField(info_->localIpv4.s_addr) == lastLocalIpv4_.load() &&
                        loadSharedField(info_->netmaskIpv4.s_addr) == lastNetmaskIpv4_.load() &&
                        loadSharedField(info_->zoneOffsetSeconds) == lastZoneOffset_.load())
                        return;
                    trigger->notify(platform::ChangeEvent::Changed);
                },
                &joinWhy)) {
            *why = std::string("cannot join ") + NETWORK_GROUP_NAME + ": " + joinWhy;
            stop();
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = false;
    }
    refresh();
    poller_ = std::thread([this] { pollLoop(); });
    return true;
}

void Keeper::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (poller_.joinable()) poller_.join();
    if (member_) member_->LeaveThreadGroup();
    member_.reset();
    events_.reset();
    trigger_.reset();
    claim_.reset();
}

std::uint64_t Keeper::refreshes() const {
    std::lock_guard<std::mutex> lock(m_);
    return refreshes_;
}

std::uint32_t Keeper::refresh() {
    if (info_ == nullptr) return 0;
    std::lock_guard<std::mutex> serial(refreshMutex_);
    // A record its owner cut short reads as zeros here (the program's guard
    // covered the pages) until mapped again over the file the service made
    // whole: without this every later store would go nowhere.
    platform::reattachShrunkMappings();
    std::uint32_t changed = 0;
    NetworkFields fields;
    const auto local = static_cast<std::uint32_t>(loadSharedField(info_->localIpv4.s_addr));
    lastLocalIpv4_.store(local);
    if (network_ && network_->read(local, fields)) changed |= storeNetworkFields(*info_, fields);
    changed |= storeClockTrust(*info_, platform::clockSync());
    const std::int64_t now = chTime::getSystemTime().microseconds() / 1'000'000;
    changed |= storeZoneOffset(*info_, platform::zoneOffsetAt(now));
    lastNetmaskIpv4_.store(loadSharedField(info_->netmaskIpv4.s_addr));
    lastZoneOffset_.store(loadSharedField(info_->zoneOffsetSeconds));
    // Every store above precedes the message that announces it.
    if ((changed & ~kZoneOffset) != 0) postNetworkGroupMessage(MSG_KEEPER_FIELDS_CHANGED, changed & ~kZoneOffset, 0);
    if ((changed & kZoneOffset) != 0) {
        // Local time moved: announced as a setting of local time is.
        postTimeGroupMessage(MSG_TIME_CHANGED, 0, 0);
        postTimeGroupMessage(MSG_STATUS_CHANGED, 0, 0);
    }
    std::lock_guard<std::mutex> lock(m_);
    ++refreshes_;
    return changed;
}

void Keeper::pollLoop() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stopping_) {
        // Wake at the zone's next change of offset (daylight saving time
        // begins or ends, which no file event announces) when it comes
        // before the next poll.
        auto wait = options_.poll;
        const std::int64_t now = chTime::getSystemTime().microseconds() / 1'000'000;
        const auto pollSeconds = std::chrono::duration_cast<std::chrono::seconds>(options_.poll).count() + 1;
        if (const std::int64_t change = platform::nextZoneChange(now, now + pollSeconds); change != 0) {
            wait = std::chrono::milliseconds((change - now) * 1000 + 50);
        }
        if (cv_.wait_for(lock, wait, [this] { return stopping_; })) return;
        lock.unlock();
        if (!sharedNetInfoStillNamed(info_)) {
            if (options_.recordLost) options_.recordLost();
            return;
        }
        // Here, not through the trigger: a look of the poll must not hold
        // back the trigger's next look at a real change.
        refresh();
        lock.lock();
    }
}

}  // namespace keeper
