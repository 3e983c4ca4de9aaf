// What the scan saw and why, and which record the tracking step chooses and
// why: filled in by the scan and the choice themselves when asked, so that a
// person can see the rules at work without a second copy of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"

// Why an entry of the OS adapter table gave records or none.
enum class AdapterVerdict {
    Kept,             // passed every filter (records: one per usable address)
    Tunnel,           // IfType IF_TYPE_TUNNEL
    Loopback,         // IfType IF_TYPE_SOFTWARE_LOOPBACK
    OperDown,         // OperStatus IfOperStatusDown
    OperUnknown,      // IfOperStatusUnknown
    OperDormant,      // IfOperStatusDormant
    OperNotPresent,   // IfOperStatusNotPresent
    HardwareAllZero,  // hardware address bytes 0 to 5 all 0x00
    HardwareAllOnes,  // all 0xFF
    NoUsableIpv4,     // passed every filter, but no unicast address gave a record
};

// Whether a unicast address can give a record (it does when its adapter is
// kept), and why not.
enum class AddressVerdict {
    Usable,
    NoSocketAddress,  // lpSockaddr null
    NotIpv4,          // another family (IPv6)
    Unspecified,      // 0.0.0.0
    LinkLocal,        // 169.254.0.0/16
};

struct AddressSeen {
    std::string text;  // the address as text; "" without a socket address
    AddressVerdict verdict = AddressVerdict::Usable;
};

struct AdapterSeen {
    std::string name;          // the system's name (AdapterName)
    std::string friendlyName;  // UTF-8
    std::uint32_t ifType = 0;
    std::int32_t operStatus = 0;
    std::vector<std::uint8_t> hardware;  // the reported bytes (at most 8)
    std::string mac;                     // the record's MAC text, as the scan made it
    // Only for adapters that passed the type and state filters, which are
    // the ones the scan asks about their permanent address.
    bool virtualChecked = false;
    std::string permanentMac;             // "" when the device gave none
    std::string virtualPrefix;            // the matching prefix, "" when not virtual
    std::vector<AddressSeen> unicast;     // in chain order
    std::vector<std::string> tableDns;    // the DNS servers the table gives, every family
    std::vector<std::string> dnsServers;  // the records' DNS list, fallback included; kept adapters only
    AdapterVerdict verdict = AdapterVerdict::Kept;
    int records = 0;  // records this adapter gave
};

struct ScanExplanation {
    bool failed = false;                // the scan gave up; the set is unchanged
    std::uint32_t failureCode = 0;      // GetAdaptersAddresses' code, 0 for the IPv4 table
    std::vector<AdapterSeen> adapters;  // in table order
};

// How selectPreferredAdapter chose.
enum class PreferredReason {
    NoRecords,         // the set is empty: a default record
    FirstNonVirtual,   // "LastLocalIp" empty: the first non-virtual record
    LastLocalIpMatch,  // the first non-virtual record with the "LastLocalIp" address
    FirstRecord,       // no non-virtual record qualified: the first record
};

// How updateCurrentAdapter chose the record it publishes.
enum class CurrentReason {
    PublishedStillPresent,  // the record with the published address stays current
    PriorityChange,         // it is present, but on another adapter than the preferred one
    PublishedGone,          // no record carries the published address
};

struct CurrentChoice {
    AdapterInfo record;         // what is published
    std::string publishedText;  // the address in the record before
    std::string lastLocalIp;    // as read for the preferred choice
    CurrentReason reason = CurrentReason::PublishedGone;
    PreferredReason preferred = PreferredReason::NoRecords;
};

// Short fixed names for the verdicts and reasons, for tools and log lines.
const char* verdictName(AdapterVerdict v);
const char* verdictName(AddressVerdict v);
// One phrase saying why the record was chosen: "the published address is
// still present", "the \"LastLocalIp\" match", "the preferred choice (...)",
// "none usable".
std::string describeChoice(const CurrentChoice& choice);
