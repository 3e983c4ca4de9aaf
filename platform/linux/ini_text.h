// The INI text reader behind chRegSection on Linux, for the fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of key in section of an INI text, by the rules GetTextValue
// reads its file with; defaultValue when it is missing or the text is
// malformed.
std::string iniValue(std::string_view text, const std::string& section, const std::string& key,
                     const std::string& defaultValue);

}  // namespace platform
