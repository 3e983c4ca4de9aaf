// The string library.
#pragma once

#include <string>

#include "platform/log.h"

// printf-style formatting into a new string.
std::string chFormatString(const char* format, ...) LINKMOND_PRINTF(1, 2);

// UTF-16 (zero-terminated, or of the given length in code units) to UTF-8.
// An unpaired surrogate becomes U+FFFD, so the result is always valid UTF-8.
// A null pointer gives the empty string.
std::string chUtf16ToUtf8(const char16_t* text);
std::string chUtf16ToUtf8(const char16_t* text, std::size_t length);
#if defined(_WIN32)
inline std::string chUtf16ToUtf8(const wchar_t* text) {
    return chUtf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}
#endif
