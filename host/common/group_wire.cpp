// The group wire format; see group_wire.h.
#include "host/common/group_wire.h"

#include <cstring>

namespace platform::group_wire {

// Each field is copied to a fixed offset, so struct padding and alignment never enter the format.
// The last one ends at 20 + 4 = 24, kPacketSize, leaving no byte of out unset.
void encodePacket(std::uint8_t (&out)[kPacketSize], std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    const std::uint16_t version = kVersion;
    const auto size = static_cast<std::uint16_t>(kPacketSize);
    const std::uint32_t reserved = 0;
    std::memcpy(out + 0, &kMagic, 4);
    std::memcpy(out + 4, &version, 2);
    std::memcpy(out + 6, &size, 2);
    std::memcpy(out + 8, &message, 4);
    std::memcpy(out + 12, &wParam, 4);
    std::memcpy(out + 16, &lParam, 4);
    std::memcpy(out + 20, &reserved, 4);
}

bool decodePacket(const std::uint8_t* in, std::size_t length, Message* msg) {
    // Must come first: the copies below read in up to byte 19.
    if (length != kPacketSize) return false;
    std::uint32_t magic = 0;
    std::uint16_t version = 0;
    std::uint16_t size = 0;
    std::memcpy(&magic, in + 0, 4);
    std::memcpy(&version, in + 4, 2);
    std::memcpy(&size, in + 6, 2);
    // Tested before the first write to *msg, so a refusal leaves it untouched. The reserved word
    // is not looked at.
    if (magic != kMagic || version != kVersion || size != kPacketSize) return false;
    std::memcpy(&msg->message, in + 8, 4);
    std::memcpy(&msg->wParam, in + 12, 4);
    std::memcpy(&msg->lParam, in + 16, 4);
    return true;
}

bool validGroupName(std::string_view name) {
    if (name.empty() || name.size() > kMaxGroupName || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool parseMemberName(const char* name, std::uint64_t* id) {
    // An empty name fails on its terminator, before name[1] is read.
    if (name[0] != 'm' || name[1] != '-') return false;
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (const char* p = name + 2; *p != '\0'; ++p, ++n) {
        // A seventeenth digit would shift the top four bits out of v.
        if (n == 16) return false;
        if (*p >= '0' && *p <= '9') {
            v = (v << 4) | static_cast<std::uint64_t>(*p - '0');
        } else if (*p >= 'a' && *p <= 'f') {
            v = (v << 4) | static_cast<std::uint64_t>(*p - 'a' + 10);
        } else {
            return false;
        }
    }
    // With shorter names refused too, each id has exactly one spelling, the one memberName gives.
    if (n != 16) return false;
    *id = v;
    return true;
}

std::string memberName(std::uint64_t id) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "m-0000000000000000";
    // Fills from the last digit back to index 2, keeping the prefix: 0x2f gives
    // "m-000000000000002f".
    for (std::size_t i = s.size(); i-- > 2;) {
        s[i] = digits[id & 0xf];
        id >>= 4;
    }
    return s;
}

// The leading '.' makes parseMemberName refuse it.
std::string stagingName(std::uint64_t id) { return ".t-" + memberName(id).substr(2); }

}  // namespace platform::group_wire
