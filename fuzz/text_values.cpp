// Address and time texts as they come from configuration files, tools and
// the record's readers: any text is either refused or read back exactly.
//
// Input: one byte choosing the reader, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        chInAddr a;
        const bool ok = a.fromString(text);
        if (ok == a.isEmpty()) std::abort();
        if (!ok) return 0;
        // The canonical text reads back as the same address and is itself
        // canonical.
        const std::string canonical = a.toString();
        chInAddr b;
        if (!b.fromString(canonical) || b != a || b.toString() != canonical) std::abort();
        if (chInAddr(text) != a) std::abort();
    } else {
        chTime t = chTime::fromMicroseconds(12345);
        if (!chTime::parse(text, &t)) {
            if (t.microseconds() != 12345) std::abort();  // refused texts leave the value alone
            return 0;
        }
        // Parsed times are whole milliseconds, and their text reads back as
        // the same time.
        if (t.microseconds() % 1000 != 0) std::abort();
        chTime back;
        if (!chTime::parse(t.toString(), &back) || back != t) std::abort();
    }
    return 0;
}
