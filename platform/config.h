// The configuration reader: one section of an INI file in the configuration
// directory (platform::configDirectory()), read afresh by every GetTextValue.
//
// Section and key names compare case-insensitively, the first occurrence of a
// key in a section wins and values are trimmed; a file name is a plain name
// inside the configuration directory. Each OS reads the file with its own
// INI reader, whose remaining differences are listed in its source
// (platform/<os>/config.cpp).
#pragma once

#include <string>

namespace platform {
// The configuration directory's variable when set (platform/settings.h);
// else the program's default configuration directory on this OS. Read afresh
// at each call.
std::string configDirectory();
}  // namespace platform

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
