// The string library.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

// printf-style formatting into a new string.
std::string chFormatString(const char* format, ...) LINKMOND_PRINTF(1, 2);

// Six bytes as the text "%02X%02X%02X%02X%02X%02X" makes of them: twelve
// upper-case hexadecimal digits. A scan makes two of these per adapter, so
// they are written directly rather than through the formatter.
std::string chHexMac6(const unsigned char* bytes);

// UTF-16 (zero-terminated, or of the given length in code units) to UTF-8.
// An unpaired surrogate becomes U+FFFD, so the result is always valid UTF-8.
// A null pointer gives the empty string.
std::string chUtf16ToUtf8(const char16_t* text);
std::string chUtf16ToUtf8(const char16_t* text, std::size_t length);
#if defined(_WIN32)
inline std::string chUtf16ToUtf8(const wchar_t* text) { return chUtf16ToUtf8(reinterpret_cast<const char16_t*>(text)); }
#endif

// Text from outside (interface names and aliases, file contents, paths,
// names heard from other processes) made safe for one line of a log or a
// terminal: printable ASCII and valid UTF-8 pass unchanged; a backslash
// becomes "\\", tab, line feed and carriage return "\t", "\n", "\r", and
// every other control byte (C0, DEL), every C1 control (U+0080 to U+009F,
// which terminals may take for escapes) and every byte that is not part of
// valid UTF-8 becomes "\xHH". So an outside text can neither end a line nor
// start a terminal escape, and the original is still readable.
std::string chEscapeText(std::string_view text);
