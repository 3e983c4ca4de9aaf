// A setting's text read as a count. Header-only: the client library, which
// links nothing else of ours, reads its limits by the same rule.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace platform {

// True with *out for a positive whole number in decimal and nothing else (no
// sign, no space, no suffix, not beyond what a count holds).
inline bool positiveCount(const char* text, std::size_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || n > static_cast<unsigned long long>(static_cast<std::size_t>(-1)))
        return false;
    *out = static_cast<std::size_t>(n);
    return true;
}

}  // namespace platform
