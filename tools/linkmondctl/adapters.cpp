// linkmondctl adapters: every adapter of this machine's table as the module's
// own scan sees it, why each gave records or none, and which record the
// tracking step would publish and why. It runs the module's scan and choice
// themselves (in this process, on this network namespace), never a copy of
// their rules, and compares with what the shared record names.
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "adapters/adapter_info.h"
#include "adapters/explanation.h"
#include "adapters/publication.h"
#include "platform/base.h"
#include "platform/iphlpapi.h"
#include "host/runtime.h"
#include "platform/strings.h"
#include "state/shared_net_info.h"
#include "tools/linkmondctl/commands.h"

namespace {

// The fallback word is completed by the caller: the text view prints the number after the name, so
// an unlisted type 200 reads "type (200)", and the JSON carries the number in its own key beside
// typeName.
const char* typeName(std::uint32_t t) {
    switch (t) {
    case IF_TYPE_OTHER: return "other";
    case IF_TYPE_ETHERNET_CSMACD: return "ethernet";
    case IF_TYPE_PPP: return "ppp";
    case IF_TYPE_SOFTWARE_LOOPBACK: return "loopback";
    case IF_TYPE_IEEE80211: return "wireless";
    case IF_TYPE_TUNNEL: return "tunnel";
    case IF_TYPE_IEEE1394: return "ieee1394";
    case IF_TYPE_IB: return "infiniband";
    case IF_TYPE_WWANPP: return "mobile broadband";
    default: return "type";
    }
}

// Works like typeName: a value outside the list gives "state", and the number printed beside it
// tells which one it was.
const char* operName(std::int32_t s) {
    switch (s) {
    case IfOperStatusUp: return "up";
    case IfOperStatusDown: return "down";
    case IfOperStatusTesting: return "testing";
    case IfOperStatusUnknown: return "unknown";
    case IfOperStatusDormant: return "dormant";
    case IfOperStatusNotPresent: return "not present";
    case IfOperStatusLowerLayerDown: return "lower layer down";
    default: return "state";
    }
}

// In the form of the records' MAC text (two upper-case digits per octet, no
// separator), so that the reported, permanent and record addresses of one
// adapter read alike.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream out;
    // The width holds for one insertion only, so it is set again for each octet. Without
    // unsigned{b} the stream would print the octet as a character. The bytes 0x0A, 0xFF give
    // "0AFF"; no bytes give "".
    for (const std::uint8_t b : bytes)
        out << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << unsigned{b};
    return out.str();
}

// These codes go into the JSON for scripts, so changing one changes the output format. The switch
// has no default, which lets a compiler that checks enum switches point out a reason added without
// a code.
const char* reasonCode(CurrentReason r) {
    switch (r) {
    case CurrentReason::PublishedStillPresent: return "published-still-present";
    case CurrentReason::PriorityChange: return "priority-change";
    case CurrentReason::PublishedGone: return "published-gone";
    }
    return "?";
}

const char* preferredCode(PreferredReason r) {
    switch (r) {
    case PreferredReason::NoRecords: return "none-usable";
    case PreferredReason::FirstNonVirtual: return "first-non-virtual";
    case PreferredReason::LastLocalIpMatch: return "last-local-ip";
    case PreferredReason::FirstRecord: return "first-record";
    }
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

// One reading of the record and one scan, taken together by look(). Both output forms and
// currentAdapterName() work from it, so the mark, the published address and the choice within one
// view belong to the same moment.
struct View {
    std::string recordPath;  // "" when the record cannot be used
    // The raw s_addr value; 0 when no record could be read or the record holds no address.
    std::uint32_t published = 0;
    std::string publishedText;
    ScanExplanation scan;
    int scanResult = 0;
    CurrentChoice choice;
};

// The adapter the record names: one of its usable addresses is the published
// one, and it gave records.
bool namedByRecord(const View& v, const AdapterSeen& a) {
    // A zero address names no adapter, so it is ruled out before texts are compared. An adapter
    // that carries the address but gave no record does not count either.
    if (v.published == 0 || a.records == 0) return false;
    // The match is on text, so publishedText must keep the same form as the scan's address texts.
    // An address with another verdict is passed over even if its text is equal.
    for (const AddressSeen& u : a.unicast) {
        if (u.verdict == AddressVerdict::Usable && u.text == v.publishedText) return true;
    }
    return false;
}

// The order matters: the published address is read first, the scan then fills the list, and the
// choice needs both. Without a usable record the scan still runs, with published left at 0.
View look() {
    View v;
    // Only reads: a runtime directory that does not exist yet is not made
    // here, the view then shows no record.
    if (platform::checkRuntimeDirectory()) {
        if (SharedNetInfo* info = getSharedNetInfo()) {
            v.recordPath = platform::runtimeObjectName("networkData");
            // Read once into the view, as another process may change the record meanwhile. The
            // text, the choice and the mark then all rest on the same value.
            v.published = loadSharedField(info->localIpv4.s_addr);
        }
    }
    in_addr a{};
    a.s_addr = v.published;
    v.publishedText = chInAddr(a).toString();
    NetworkAdapterList list;
    // Fills the list for the choice below and, in the same pass, the explanation that the output
    // shows.
    v.scanResult = list.scanAdapters(&v.scan);
    v.choice = chooseCurrentAdapter(list, v.published);
    return v;
}

// Also called after a failed scan, so that a script still gets an object with scanFailed set. The
// ordered type keeps the keys in the order they are assigned here.
nlohmann::ordered_json toJson(const View& v) {
    nlohmann::ordered_json j;
    // An unusable record is null rather than "". Both branches build a JSON value because the two
    // sides of the conditional need a common type.
    j["record"] = v.recordPath.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.recordPath);
    j["publishedIpv4"] = v.publishedText;
    j["scanFailed"] = v.scan.failed;
    if (v.scan.failed) j["scanFailureCode"] = v.scan.failureCode;
    j["adapters"] = nlohmann::ordered_json::array();
    for (const AdapterSeen& a : v.scan.adapters) {
        nlohmann::ordered_json row;
        row["name"] = a.name;
        row["friendlyName"] = a.friendlyName;
        row["type"] = a.ifType;
        row["typeName"] = typeName(a.ifType);
        row["operStatus"] = a.operStatus;
        row["operName"] = operName(a.operStatus);
        row["hardwareAddress"] = hex(a.hardware);
        row["mac"] = a.mac;
        // When the check was not made these three keys are left out, so a script can tell "not
        // checked" from "virtual": false.
        if (a.virtualChecked) {
            row["permanentMac"] = a.permanentMac;
            row["virtual"] = !a.virtualPrefix.empty();
            row["virtualPrefix"] = a.virtualPrefix;
        }
        row["addresses"] = nlohmann::ordered_json::array();
        for (const AddressSeen& u : a.unicast) {
            // Two pairs that each start with a string become one JSON object with the keys address
            // and verdict, not a nested array.
            row["addresses"].push_back({{"address", u.text}, {"verdict", verdictName(u.verdict)}});
        }
        row["tableDns"] = a.tableDns;
        row["dnsServers"] = a.dnsServers;
        row["verdict"] = verdictName(a.verdict);
        row["records"] = a.records;
        row["current"] = namedByRecord(v, a);
        j["adapters"].push_back(std::move(row));
    }
    // This object is present even when nothing would be published; an empty name together with
    // preferred "none-usable" then says so, the same test the text view makes.
    nlohmann::ordered_json c;
    c["name"] = v.choice.record.name;
    c["ipv4"] = v.choice.record.ip.toString();
    c["reason"] = reasonCode(v.choice.reason);
    c["preferred"] = preferredCode(v.choice.preferred);
    c["lastLocalIp"] = v.choice.lastLocalIp;
    c["text"] = describeChoice(v.choice);
    j["wouldPublish"] = std::move(c);
    return j;
}

// Called only after a scan that did not fail. Names and the record path are escaped, so control
// characters in them cannot disturb the terminal.
void printForPerson(const View& v) {
    std::cout << "Record: " << (v.recordPath.empty() ? "(cannot be used)" : chEscapeText(v.recordPath))
              << ", local IPv4 " << v.publishedText << '\n';
    for (const AdapterSeen& a : v.scan.adapters) {
        // The star marks what the record names now; the last line tells what the choice would
        // publish. The two can differ, for instance when the published adapter is gone.
        std::cout << (namedByRecord(v, a) ? "* " : "  ") << chEscapeText(a.name);
        if (a.friendlyName != a.name) std::cout << " \"" << chEscapeText(a.friendlyName) << '"';
        std::cout << "  " << typeName(a.ifType) << " (" << a.ifType << "), " << operName(a.operStatus) << " ("
                  << a.operStatus << ")\n";
        std::cout << "      hardware " << (a.hardware.empty() ? "none" : hex(a.hardware));
        if (a.virtualChecked) {
            std::cout << ", permanent " << (a.permanentMac.empty() ? "none" : a.permanentMac) << ", "
                      << (a.virtualPrefix.empty() ? "not virtual" : "virtual by prefix " + a.virtualPrefix);
        }
        std::cout << '\n';
        for (const AddressSeen& u : a.unicast) {
            std::cout << "      address " << (u.text.empty() ? "(none)" : u.text) << ": " << verdictName(u.verdict)
                      << '\n';
        }
        // The table's servers and those of the adapter's records are listed apart, so a difference
        // between them shows. An empty list prints no line.
        if (!a.tableDns.empty()) {
            std::cout << "      DNS from the table:";
            for (const std::string& d : a.tableDns) std::cout << ' ' << d;
            std::cout << '\n';
        }
        if (!a.dnsServers.empty()) {
            std::cout << "      DNS of its records:";
            for (const std::string& d : a.dnsServers) std::cout << ' ' << d;
            std::cout << '\n';
        }
        if (a.verdict == AdapterVerdict::Kept) {
            std::cout << "      gave " << a.records << (a.records == 1 ? " record\n" : " records\n");
        } else {
            std::cout << "      no record: " << verdictName(a.verdict) << '\n';
        }
    }
    std::cout << "Would publish: ";
    // Both conditions are needed: a choice whose record has a name is printed by that name even
    // when the preferred reason is NoRecords.
    if (v.choice.record.name.empty() && v.choice.preferred == PreferredReason::NoRecords) {
        std::cout << "nothing";
    } else {
        std::cout << '"' << chEscapeText(v.choice.record.name) << "\" " << v.choice.record.ip.toString();
    }
    std::cout << ": " << chEscapeText(describeChoice(v.choice)) << '\n';
}

}  // namespace

// Each call makes a full scan of its own. The first match in scan order wins, and a failed scan is
// not reported here; status leaves its row out when the result is empty.
std::string currentAdapterName() {
    const View v = look();
    for (const AdapterSeen& a : v.scan.adapters) {
        if (namedByRecord(v, a)) return a.friendlyName;
    }
    return {};
}

void addAdaptersCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "adapters", "Show every adapter as the service's scan sees it, and which one it would publish and why");
    auto json = addJsonOption(cmd, "Print one JSON object for scripts");
    // Runs during app.parse, after this function has returned. The captured shared_ptr keeps the
    // option's target alive until then.
    cmd->callback([json] {
        const View v = look();
        // With --json a failed scan still prints its object on stdout before the error below; the
        // text form prints only the error.
        if (json->on()) {
            std::cout << formatJson(toJson(v), *json) << '\n';
        } else if (!v.scan.failed) {
            printForPerson(v);
        }
        if (v.scan.failed) {
            // The service keeps its last list after such a scan; we have none.
            std::cerr << "linkmondctl adapters: the adapter table could not be read (code " << v.scan.failureCode
                      << ")\n";
            // Leaves through app.parse to main, which turns it into the exit code.
            throw CLI::RuntimeError(1);
        }
    });
}
