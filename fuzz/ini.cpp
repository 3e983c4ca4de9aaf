// Configuration files: whoever edits them can write anything, and a damaged
// file must read as the defaults, never as part of a value.
//
// Input: the file's text. The lookup is the one the service makes, and one
// for a key named in the text itself so that found values are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/ini_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string defaultValue = "\x01no value\x01";
    const std::string value = platform::iniValue(text, "DMConnectInfo", "LastLocalIp", defaultValue);
    // A value is a trimmed piece of one line of the text.
    if (value != defaultValue && (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos ||
                                  text.find(value) == std::string_view::npos)) {
        std::abort();
    }

    // The first "[section]" and the key on the line after it.
    const std::size_t open = text.find('[');
    const std::size_t close = text.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return 0;
    const std::string section(text.substr(open + 1, close - open - 1));
    const std::size_t line = text.find('\n', close);
    const std::size_t eq = line == std::string_view::npos ? line : text.find('=', line);
    if (eq == std::string_view::npos) return 0;
    const std::string key(text.substr(line + 1, eq - line - 1));
    platform::iniValue(text, section, key, defaultValue);
    return 0;
}
