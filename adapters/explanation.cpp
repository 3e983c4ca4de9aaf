/*
 * Turns the scan's verdicts and the tracking step's choice into short English phrases. The verdict
 * names are string literals, so callers may keep the pointers and free nothing. describeChoice
 * uses preferredPhrase only when the preferred record was the one published. No switch has a
 * default label: a value outside the enumerators falls out of it and gives "?".
 */
#include "adapters/explanation.h"

const char* verdictName(AdapterVerdict v) {
    switch (v) {
    case AdapterVerdict::Kept: return "kept";
    case AdapterVerdict::Tunnel: return "tunnel";
    case AdapterVerdict::Loopback: return "loopback";
    case AdapterVerdict::OperDown: return "down";
    case AdapterVerdict::OperUnknown: return "state unknown";
    case AdapterVerdict::OperDormant: return "dormant";
    case AdapterVerdict::OperNotPresent: return "not present";
    case AdapterVerdict::HardwareAllZero: return "hardware address all zeros";
    case AdapterVerdict::HardwareAllOnes: return "hardware address all ones";
    case AdapterVerdict::NoUsableIpv4: return "no usable IPv4 address";
    }
    return "?";
}

const char* verdictName(AddressVerdict v) {
    switch (v) {
    case AddressVerdict::Usable: return "usable";
    case AddressVerdict::NoSocketAddress: return "no socket address";
    case AddressVerdict::NotIpv4: return "not IPv4";
    case AddressVerdict::Unspecified: return "0.0.0.0";
    case AddressVerdict::LinkLocal: return "link-local";
    }
    return "?";
}

namespace {

std::string preferredPhrase(const CurrentChoice& c) {
    switch (c.preferred) {
    case PreferredReason::NoRecords: return "none usable";
    case PreferredReason::LastLocalIpMatch: return "the \"LastLocalIp\" match";
    case PreferredReason::FirstNonVirtual: return "the preferred choice (the first non-virtual record)";
    // An empty lastLocalIp makes selectPreferredAdapter take any non-virtual record, so reaching
    // the first record then proves that all are virtual. With a text set, non-virtual records may
    // exist, but none has that address.
    case PreferredReason::FirstRecord:
        return c.lastLocalIp.empty()
                   ? "the preferred choice (the first record: every record is virtual)"
                   : "the preferred choice (the first record: no non-virtual record has \"LastLocalIp\" " +
                         c.lastLocalIp + ")";
    }
    return "?";
}

}  // namespace

std::string describeChoice(const CurrentChoice& c) {
    switch (c.reason) {
    case CurrentReason::PublishedStillPresent: return "the published address is still present";
    case CurrentReason::PriorityChange:
        // "Another adapter" means a different MAC text, as chooseCurrentAdapter compares them.
        return preferredPhrase(c) + ", over the published address " + c.publishedText + " of another adapter";
    case CurrentReason::PublishedGone: return preferredPhrase(c);
    }
    return "?";
}
