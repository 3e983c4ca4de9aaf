// The configuration reader: one section of an INI file in the configuration
// directory (platform::configDirectory()), read afresh by every GetTextValue.
#pragma once

#include <string>
#include <string_view>

class chRegSection {
public:
    chRegSection(const std::string& file, const std::string& section);
    // The value of key in the section, or defaultValue when the file, the
    // section or the key is missing or the file cannot be read or parsed.
    std::string GetTextValue(const std::string& key, const std::string& defaultValue) const;

private:
    std::string path_;
    std::string section_;
};

namespace platform {

// The value of key in section of an INI text, by the rules GetTextValue
// reads its file with; defaultValue when it is missing or the text is
// malformed.
std::string iniValue(std::string_view text, const std::string& section, const std::string& key,
                     const std::string& defaultValue);

}  // namespace platform
