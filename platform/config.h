// The configuration reader: one section of an INI file in the configuration
// directory (platform::configDirectory()), read afresh by every GetTextValue.
#pragma once

#include <string>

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
