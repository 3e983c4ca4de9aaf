// The bytes of a thread group that other processes see, on every transport:
// one packet per message and one name per member. Both come from other
// processes, so the decoders trust nothing in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/thread.h"

namespace platform::group_wire {

// One packet per message, host byte order (both ends are on this machine):
// magic u32 | version u16 | size u16 | message u32 | wParam u32 | lParam i32 | reserved u32
constexpr std::uint32_t kMagic = 0x504d474c;  // "LGMP" in memory on little endian
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kPacketSize = 24;

void encodePacket(std::uint8_t (&out)[kPacketSize], std::uint32_t message, std::uint32_t wParam,
                  std::int32_t lParam);
// False, leaving *msg alone, unless in holds exactly one well-formed packet.
bool decodePacket(const std::uint8_t* in, std::size_t length, msgObject* msg);

// A member's name is "m-" and 16 lower-case hex digits; the digits, as a
// number, identify it in a poster's cache. False for any other name.
bool parseMemberName(const char* name, std::uint64_t* id);
std::string memberName(std::uint64_t id);

}  // namespace platform::group_wire
