// Thread-group packets and member entries: another process of the same user
// writes them, and a broken or hostile one can write anything.
//
// Input: one byte choosing the decoder, then the packet or the entry name.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/common/group_wire.h"

using namespace platform::group_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* in = data + 1;
    const std::size_t length = size - 1;
    if (data[0] % 2 == 0) {
        msgObject msg;
        if (!decodePacket(in, length, &msg)) return 0;
        // A packet that decodes is the one that message encodes to (the
        // reserved word aside).
        std::uint8_t again[kPacketSize];
        encodePacket(again, msg.message, msg.wParam, msg.lParam);
        if (std::memcmp(again, in, 20) != 0) std::abort();
    } else {
        // A directory entry's name ends at its first NUL.
        const char* text = reinterpret_cast<const char*>(in);
        const std::string name(text, strnlen(text, length));
        std::uint64_t id = 0;
        if (!parseMemberName(name.c_str(), &id)) return 0;
        // Only the one spelling of each identifier is a member's name.
        char spelled[32];
        std::snprintf(spelled, sizeof spelled, "m-%016" PRIx64, id);
        if (name != spelled) std::abort();
    }
    return 0;
}
