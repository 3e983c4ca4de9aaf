// The bytes of a thread group that other processes see, on every transport:
// one packet per message, one name per group and one per member. Both come
// from other processes, so the decoders trust nothing in them.
//
// Self-contained (the standard library only): the transport of host/, the
// client library and the tools all speak through this one codec, and the
// client library links nothing else of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::group_wire {

// One packet per message, host byte order (both ends are on this machine):
// magic u32 | version u16 | size u16 | message u32 | wParam u32 | lParam i32 | reserved u32
constexpr std::uint32_t kMagic = 0x504d474c;  // "LGMP" in memory on little endian
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kPacketSize = 24;
// Longest group name; it is one path component under groups/.
constexpr std::size_t kMaxGroupName = 64;

struct Message {
    std::uint32_t message = 0;
    std::uint32_t wParam = 0;
    std::int32_t lParam = 0;
    friend bool operator==(const Message&, const Message&) = default;
};

void encodePacket(std::uint8_t (&out)[kPacketSize], std::uint32_t message, std::uint32_t wParam, std::int32_t lParam);
// False, leaving *msg alone, unless in holds exactly one well-formed packet.
bool decodePacket(const std::uint8_t* in, std::size_t length, Message* msg);

// 1 to 64 of [A-Za-z0-9._-], not starting with '.': a name that is one
// directory entry and never a hidden or relative one.
bool validGroupName(std::string_view name);

// A member's name is "m-" and 16 lower-case hex digits; the digits, as a
// number, identify it in a poster's cache. False for any other name.
bool parseMemberName(const char* name, std::uint64_t* id);
std::string memberName(std::uint64_t id);
// Where a member's socket is bound before it is renamed to memberName(id):
// posters list only "m-" names, so none connects to a half-made member.
std::string stagingName(std::uint64_t id);

}  // namespace platform::group_wire
