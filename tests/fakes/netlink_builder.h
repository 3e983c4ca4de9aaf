// Builds rtnetlink dump replies by hand, for feeding the interpreter.
//
//   NetlinkBuilder nl;
//   nl.link(2, "eth0").arphrd(ARPHRD_ETHER).operstate(IF_OPER_UP).hw({...});
//   nl.address(2, AF_INET, "192.168.1.10", 24);
//   platform::nl::Snapshot s = nl.snapshot();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/netlink_adapters.h"

namespace linkmond_test {

struct LinkSpec {
    int index = 0;
    std::string name;
    std::uint16_t arphrd = 1;             // ARPHRD_ETHER
    std::uint32_t flags = 0x10043;        // IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_LOWER_UP
    std::optional<std::uint8_t> operstate = 6;   // IF_OPER_UP
    std::optional<std::vector<std::uint8_t>> hw;
    std::optional<std::string> alias;
    std::optional<std::string> kind;
    // Raw extra attributes: type and payload, written as they are.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> extra;

    LinkSpec& withArphrd(std::uint16_t v) { arphrd = v; return *this; }
    LinkSpec& withFlags(std::uint32_t v) { flags = v; return *this; }
    LinkSpec& withOperstate(std::optional<std::uint8_t> v) { operstate = v; return *this; }
    LinkSpec& withHw(std::vector<std::uint8_t> v) { hw = std::move(v); return *this; }
    LinkSpec& withAlias(std::string v) { alias = std::move(v); return *this; }
    LinkSpec& withKind(std::string v) { kind = std::move(v); return *this; }
    LinkSpec& withRaw(std::uint16_t type, std::vector<std::uint8_t> payload) {
        extra.emplace_back(type, std::move(payload));
        return *this;
    }
};

struct AddressSpec {
    int index = 0;
    int family = 2;                       // AF_INET
    std::string local;                    // IFA_LOCAL (IPv4) / IFA_ADDRESS (IPv6)
    std::uint8_t prefixLength = 24;
    std::optional<std::string> peer;      // IFA_ADDRESS when it differs from the local address
    std::uint32_t flags = 0;
};

class NetlinkBuilder {
public:
    LinkSpec& link(int index, std::string name);
    AddressSpec& address(int index, int family, std::string local, std::uint8_t prefixLength = 24);

    std::vector<std::uint8_t> linkBytes() const;
    std::vector<std::uint8_t> addressBytes() const;
    platform::nl::Snapshot snapshot() const { return {linkBytes(), addressBytes()}; }

private:
    std::vector<LinkSpec> links_;
    std::vector<AddressSpec> addresses_;
};

}  // namespace linkmond_test
