#include "service/network_service.h"

#include "adapters/explanation.h"
#include "adapters/publication.h"
#include "platform/base.h"
#include "platform/log.h"
#include "service/metrics.h"
#include "host/named_object.h"
#include "host/runtime.h"
#include "platform/service_manager.h"
#include "platform/strings.h"
#include "service/messages.h"
#include "service/notify.h"

namespace {
constexpr const char* kModule = "NetworkServer";
// The journal's MESSAGE_ID of the line that says what was published.
constexpr const char* kPublicationMessageId = "db971a0c00ca4036a982781728515ef3";
const chMessageProc kMonitorCycle = static_cast<chMessageProc>(&networkService::onMonitorTimer);

// The fields a publication writes, apart from the constant wanStaIpv4.
struct Published {
    std::uint32_t address = 0;
    std::uint32_t primary = 0;
    std::uint32_t secondary = 0;
    std::uint8_t link = 0;
    bool operator==(const Published&) const = default;
};

Published publishedIn(SharedNetInfo* info) {
    if (info == nullptr) return {};
    return {loadSharedField(info->localIpv4.s_addr), loadSharedField(info->primaryDnsIpv4.s_addr),
            loadSharedField(info->secondaryDnsIpv4.s_addr), loadSharedField(info->cableConnected)};
}

std::string text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    return chInAddr(a).toString();
}

void logPublication(const Published& now, const CurrentChoice& choice) {
    // The name and "LastLocalIp" are anyone's text: escaped, they cannot
    // forge a line of their own.
    // The quotes go through the format rather than a concatenation, which
    // GCC 12 at -O3 misreads as an overlapping copy (-Wrestrict).
    const bool named = !choice.record.name.empty();
    const std::string name = named ? chEscapeText(choice.record.name) : std::string("no adapter");
    const char* quote = named ? "\"" : "";
    // For journalctl LINKMOND_ADAPTER=eth0 or MESSAGE_ID=...: every change of
    // the published adapter or address carries the same message id.
    const platform::LogFields fields({{"MESSAGE_ID", kPublicationMessageId},
                                      {"LINKMOND_ADAPTER", choice.record.name},
                                      {"LINKMOND_ADDRESS", text(now.address)}});
    SpdLog_ModuleTrace(2, "CurrentAdapter", "published %s%s%s %s, DNS %s %s, link %s: %s", quote, name.c_str(), quote,
                       text(now.address).c_str(), text(now.primary).c_str(), text(now.secondary).c_str(),
                       now.link != 0 ? "up" : "down", chEscapeText(describeChoice(choice)).c_str());
}

}  // namespace

networkService::~networkService() { cleanupService(); }

bool networkService::onStart() {
    OsNetworkAdapter::onStart();
    netInfo = getSharedNetInfo();
    // The host learns from netServiceRuning that the service runs without
    // its record; the reason is told here, where it is known.
    if (netInfo == nullptr) {
        SpdLog_ModuleTrace(4, kModule, "cannot use the shared record %s: %s",
                           chEscapeText(platform::runtimeObjectName(SHARED_NET_INFO_NAME)).c_str(),
                           chEscapeText(platform::lastRuntimeRefusal()).c_str());
    }
    // Root's record, seen from another user's process: readable, never ours
    // to write (a store would fault), so this service publishes nothing.
    if (netInfo != nullptr && platform::isNamedObjectReadOnly(netInfo)) netInfo = nullptr;
    // Without a record the service still scans (the adapter list stays
    // available in this process) but publishes nothing and stores no task.
    if (netInfo != nullptr) {
        const std::uint32_t task = etlGetCurrentTaskId();
        if (task == 0) {
            SpdLog_ModuleTrace(4, kModule, "cannot use the task registry %s: %s",
                               chEscapeText(platform::runtimeObjectName("tasks")).c_str(),
                               chEscapeText(platform::lastRuntimeRefusal()).c_str());
        }
        // Two writers would overwrite each other's task and announce every
        // change twice; the running one keeps the record.
        if (std::string why; !recordWriter.Claim(SHARED_NET_INFO_NAME, task, &why)) {
            SpdLog_ModuleTrace(4, kModule, "the service does not start: %s", chEscapeText(why).c_str());
            netInfo = nullptr;
            return false;
        }
        storeSharedField(netInfo->serviceTaskId, task);
    }
    // The first cycle runs as soon as this thread is free, not after the
    // first interval; onStart itself never scans.
    hostThread().MsgAsyncCall(this, kMonitorCycle, MSG_ASYNC_SCAN, 0, 0, 0, nullptr, 0, nullptr);
    monitorTimer.SetTimer(MONITOR_INTERVAL_MS, this, kMonitorCycle);
    startChangeEvents();
    return true;
}

void networkService::startChangeEvents() {
    changeSource.reset();
    changeTrigger.reset();
    if (!service::changeEventsEnabled()) return;
    // The trigger only queues the very call the timer makes: every cycle
    // still runs on the host thread, one at a time.
    changeTrigger = std::make_unique<service::ChangeTrigger>(
        [this] { hostThread().MsgAsyncCall(this, kMonitorCycle, MSG_ASYNC_SCAN, 0, 0, 0, nullptr, 0, nullptr); });
    changeSource = platform::makeChangeSource();
    std::string why = "no change notifications on this system";
    service::ChangeTrigger* trigger = changeTrigger.get();
    if (changeSource) {
        // A source that keeps trying says when its notifications fail and
        // when they are back; the timer's cycles go on meanwhile.
        changeSource->setReport([](bool working, const std::string& what) {
            if (working) {
                SpdLog_ModuleTrace(2, "ChangeEvents", "change events: %s", chEscapeText(what).c_str());
                return;
            }
            service::countMetric(service::MetricEvent::ChangeSourceFailure);
            if (!what.empty()) {
                SpdLog_ModuleTrace(3, "ChangeEvents",
                                   "change events stopped: %s; the adapters are looked at every %lld ms until they "
                                   "work again, which is tried with a growing pause",
                                   chEscapeText(what).c_str(), static_cast<long long>(MONITOR_INTERVAL_MS));
            }
        });
        changeSource->setCount([](platform::SourceCount what, std::uint64_t times) {
            using platform::SourceCount;
            using service::MetricEvent;
            const MetricEvent event = what == SourceCount::EventIgnored  ? MetricEvent::EventIgnored
                                      : what == SourceCount::TableReload ? MetricEvent::TableReload
                                                                         : MetricEvent::TableCheckDifference;
            service::countMetric(event, times);
        });
    }
    if (changeSource && changeSource->start([trigger](platform::ChangeEvent e) { trigger->notify(e); }, &why)) return;
    SpdLog_ModuleTrace(3, "ChangeEvents",
                       "change events unavailable (%s): the adapters are looked at every %lld ms only",
                       chEscapeText(why).c_str(), static_cast<long long>(MONITOR_INTERVAL_MS));
    changeSource.reset();
    changeTrigger.reset();
}

void networkService::onStop() { recordWriter.Release(); }

bool networkService::keepsItsRecord() {
    if (netInfo == nullptr) return true;
    // Cut short by its owner: the record is made whole under the same name,
    // initialised as a new one and published afresh by this very cycle.
    switch (restoreSharedNetInfoIfShrunk(netInfo)) {
    case SharedNetInfoExtent::Intact: break;
    case SharedNetInfoExtent::Restored:
        initSharedNetInfo(netInfo);
        storeSharedField(netInfo->serviceTaskId, etlGetCurrentTaskId());
        SpdLog_ModuleTrace(3, kModule,
                           "the record %s was cut short under the service (truncated); it has its size back, "
                           "initialised, and is published afresh",
                           chEscapeText(platform::runtimeObjectName(SHARED_NET_INFO_NAME)).c_str());
        break;
    case SharedNetInfoExtent::Short:
        SpdLog_ModuleTrace(4, kModule,
                           "the record %s was cut short under the service and cannot be made whole again; "
                           "the service stops",
                           chEscapeText(platform::runtimeObjectName(SHARED_NET_INFO_NAME)).c_str());
        return false;
    }
    if (sharedNetInfoStillNamed(netInfo)) return true;
    SpdLog_ModuleTrace(4, kModule,
                       "the record %s is no longer the one this service writes (the runtime directory was removed "
                       "or the record replaced); nobody new would see its publications, so the service stops",
                       chEscapeText(platform::runtimeObjectName(SHARED_NET_INFO_NAME)).c_str());
    return false;
}

int networkService::onMonitorTimer(msgObject&) {
    if (!keepsItsRecord()) {
        // From the host thread: the loop ends after this call, and no later
        // tick or call reaches the instance. onStop releases the claim.
        cleanupService();
        return 1;
    }
    service::countMetric(service::MetricEvent::Cycle);
    if (adapterList.scanAdapters() != 0) postNetworkGroupMessage(MSG_ADAPTERS_CHANGED, 0, 0);
    const Published before = publishedIn(netInfo);
    CurrentChoice choice;
    ::updateCurrentAdapter(adapterList, netInfo, &choice);
    // One line per publication that changed the record, naming the adapter
    // and why it was chosen: the messages alone do not say.
    if (netInfo != nullptr && publishedIn(netInfo) != before) logPublication(publishedIn(netInfo), choice);
    // For linkmondctl metrics; a runtime directory that cannot take the file
    // costs the readers their figures, never the cycle. Written when the
    // cycle announced something, else at most once a second: a storm's
    // cycles would otherwise spend more on the file than on the scan.
    const std::int64_t announcedAt = service::currentMetrics().lastChangeUs;
    const auto now = std::chrono::steady_clock::now();
    if (announcedAt != metricsAnnouncedAt || now - metricsWrittenAt >= std::chrono::seconds(1)) {
        metricsAnnouncedAt = announcedAt;
        metricsWrittenAt = now;
        service::writeMetricsFile();
    }
    // Ready after the first cycle, and alive after each: a cycle that hangs
    // stops the keep-alives, and a watching manager restarts the host.
    platform::reportCycleToManager(choice.record.name, choice.record.ip.toString());
    return 1;
}

// Both answer false and touch nothing without a record.
bool networkService::updateCurrentAdapter(SharedNetInfo* info) { return ::updateCurrentAdapter(adapterList, info); }

bool networkService::publishAdapter(SharedNetInfo* info, const AdapterInfo& current) {
    return ::publishAdapter(info, current);
}
