/*
 * Settles one yes-or-no question by looking for a word that means off: a non-empty environment
 * value decides alone, otherwise the system.ini value does.
 */
#include "tools/common/keeper_setting.h"

#include <cstdlib>
#include <string>

#include "platform/config.h"

namespace tools {

namespace {

// Folds only A to Z, so the locale has no say: " OFF\t" becomes "off".
std::string lowerTrimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    s.erase(0, b);
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Any text outside these four words, a misspelling included, counts as on.
bool isOff(const std::string& value) {
    const std::string v = lowerTrimmed(value);
    return v == "0" || v == "off" || v == "no" || v == "false";
}

}  // namespace

bool keeperEnabledByConfiguration() {
    if (const char* env = std::getenv("LINKMOND_KEEPER"); env != nullptr && *env != '\0') return !isOff(env);
    return !isOff(chRegSection("system.ini", "Linkmond").GetTextValue("Keeper", "1"));
}

}  // namespace tools
