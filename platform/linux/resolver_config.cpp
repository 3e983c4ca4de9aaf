// Which name servers apply to which link.
//
// Where systemd-resolved manages name resolution it keeps per-link state in
// /run/systemd/resolve/netif/<ifindex>; a link whose state lists servers of
// its own gets those. Every other link gets the "nameserver" entries of
// /etc/resolv.conf, which is what the C library's resolver uses. (With
// resolved that is usually its local stub, 127.0.0.53.)
//
// resolved describes the links of the network namespace it runs in, so a
// process in another namespace points the per-link variable
// (platform/settings.h) at a directory of its own, or sets it empty to use
// resolv.conf alone.
#include <arpa/inet.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/netlink_adapters.h"
#include "platform/outside_file.h"
#include "platform/settings.h"

namespace platform::nl {

namespace {

constexpr std::size_t kResolverMaxServers = 3;  // glibc's MAXNS

// "1.2.3.4", "fe80::1%eth0", and resolved's "addr:port", "[v6]:port",
// "...#server-name" forms. false for anything that is no address.
bool parseServer(std::string_view token, AdapterAddress& out) {
    if (auto hash = token.find('#'); hash != std::string_view::npos) token = token.substr(0, hash);
    if (!token.empty() && token.front() == '[') {
        const auto close = token.find(']');
        if (close == std::string_view::npos) return false;
        token = token.substr(1, close - 1);
    } else if (token.find(':') == token.rfind(':') && token.find('.') != std::string_view::npos) {
        token = token.substr(0, token.find(':'));  // IPv4 with an optional port
    }
    if (auto pct = token.find('%'); pct != std::string_view::npos) token = token.substr(0, pct);
    if (token.empty() || token.size() >= 64) return false;
    const std::string text(token);
    AdapterAddress a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
    } else {
        return false;
    }
    out = a;
    return true;
}

// Far above any real resolver file; a larger one is not read at all.
constexpr std::size_t kMaxResolverFileBytes = 1 << 20;

std::string readFile(const std::string& path) {
    std::string text;
    platform::readOutsideFile(path, kMaxResolverFileBytes, &text);
    return text;
}

template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

template <class Fn>
void forEachToken(std::string_view line, Fn&& fn) {
    constexpr std::string_view ws = " \t\r";
    while (true) {
        const auto start = line.find_first_not_of(ws);
        if (start == std::string_view::npos) return;
        line.remove_prefix(start);
        const auto end = line.find_first_of(ws);
        if (!fn(line.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        line.remove_prefix(end);
    }
}

}  // namespace

const std::vector<AdapterAddress>& ResolverConfig::serversFor(std::uint32_t index) const {
    auto it = perLink.find(index);
    return it != perLink.end() ? it->second : global;
}

std::vector<AdapterAddress> parseResolvConf(std::string_view text) {
    std::vector<AdapterAddress> servers;
    forEachLine(text, [&](std::string_view line) {
        int field = 0;
        bool isNameserver = false;
        forEachToken(line, [&](std::string_view token) {
            if (field++ == 0) {
                isNameserver = token == "nameserver";
                return isNameserver;
            }
            AdapterAddress a;
            if (servers.size() < kResolverMaxServers && parseServer(token, a)) servers.push_back(a);
            return false;  // one address per line
        });
    });
    return servers;
}

std::vector<AdapterAddress> parseResolvedLinkState(std::string_view text) {
    std::vector<AdapterAddress> servers;
    constexpr std::string_view key = "SERVERS=";
    forEachLine(text, [&](std::string_view line) {
        if (line.substr(0, key.size()) != key) return;
        servers.clear();
        forEachToken(line.substr(key.size()), [&](std::string_view token) {
            AdapterAddress a;
            if (parseServer(token, a)) servers.push_back(a);
            return true;
        });
    });
    return servers;
}

ResolverConfig readResolverConfig() {
    ResolverConfig config;
    const char* resolvConf = std::getenv(platformSettings().resolvConfVariable);
    config.global =
        parseResolvConf(readFile(resolvConf != nullptr && *resolvConf != '\0' ? resolvConf : "/etc/resolv.conf"));

    const char* netifEnv = std::getenv(platformSettings().resolvedLinksVariable);
    const std::string netifDir = netifEnv != nullptr ? netifEnv : "/run/systemd/resolve/netif";
    if (netifDir.empty()) return config;
    // One directory listing, then only the files that exist: a machine with
    // many links and few per-link settings costs few reads.
    DIR* dir = opendir(netifDir.c_str());
    if (dir == nullptr) return config;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const unsigned long index = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || index == 0 || index > 0xffffffffUL) continue;
        std::vector<AdapterAddress> servers = parseResolvedLinkState(readFile(netifDir + "/" + entry->d_name));
        if (!servers.empty()) config.perLink[static_cast<std::uint32_t>(index)] = std::move(servers);
    }
    closedir(dir);
    return config;
}

}  // namespace platform::nl
