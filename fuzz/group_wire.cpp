// The group wire format: packets, member entries and group names. Another
// process of the same user writes them, and a broken or hostile one can write
// anything. The transport, the client library and the tools decode them with
// this one codec.
//
// Input: one byte choosing the decoder, then the packet or the name.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/common/group_wire.h"

using namespace platform::group_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* in = data + 1;
    const std::size_t length = size - 1;
    const std::string_view text(reinterpret_cast<const char*>(in), length);
    switch (data[0] % 3) {
    case 0: {
        Message msg;
        if (!decodePacket(in, length, &msg)) return 0;
        // A packet that decodes is the one that message encodes to (the
        // reserved word aside), and decodes back to the same message.
        std::uint8_t again[kPacketSize];
        encodePacket(again, msg.message, msg.wParam, msg.lParam);
        if (std::memcmp(again, in, 20) != 0) std::abort();
        Message back;
        if (!decodePacket(again, kPacketSize, &back) || !(back == msg)) std::abort();
        break;
    }
    case 1: {
        // A directory entry's name ends at its first NUL.
        const std::string name(text.substr(0, strnlen(text.data(), length)));
        std::uint64_t id = 0;
        if (!parseMemberName(name.c_str(), &id)) return 0;
        // Only the one spelling of each identifier is a member's name, and
        // its staging name is never one.
        char spelled[32];
        std::snprintf(spelled, sizeof spelled, "m-%016" PRIx64, id);
        if (name != spelled || memberName(id) != name) std::abort();
        std::uint64_t unused = 0;
        if (parseMemberName(stagingName(id).c_str(), &unused)) std::abort();
        break;
    }
    default:
        // A name that passes is one plain path component.
        if (!validGroupName(text)) return 0;
        if (text.empty() || text.size() > kMaxGroupName || text[0] == '.' ||
            text.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            std::abort();
        break;
    }
    return 0;
}
