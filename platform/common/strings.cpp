/*
 * Turns raw data into text: six bytes into hex digits, printf arguments into a string, UTF-16 into
 * UTF-8, and arbitrary bytes into text without raw control characters. Malformed text does not
 * stop a conversion: an unpaired surrogate becomes U+FFFD, and a byte outside a valid UTF-8
 * sequence becomes a \x escape. The UTF-16 path joins surrogate pairs into code points and then
 * encodes them, while the escaping path checks sequences where they stand and copies the accepted
 * ones unchanged. The functions share no mutable state.
 */
#include "platform/strings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

// Reads exactly six bytes, high nibble first and without separators, so a byte 0x1A gives "1A".
std::string chHexMac6(const unsigned char* bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(12, '0');
    for (int i = 0; i < 6; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string chFormatString(const char* format, ...) {
    if (format == nullptr) return {};
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    // The first formatting pass uses up the copy, which keeps args fresh for a second pass when
    // the text does not fit.
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string out;
    // The count n leaves out the terminator: 255 characters still fit in small, while 256 need the
    // heap buffer of 257. A negative n, a formatting error, leaves the result empty.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, args);
        out.assign(big.data(), static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

namespace {

// The lead byte carries the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
// Surrogates are not checked here; the caller replaces unpaired ones first.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string chUtf16ToUtf8(const char16_t* text, std::size_t length) {
    std::string out;
    if (text == nullptr) return out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char16_t u = text[i];
        if (isHigh(u)) {
            if (i + 1 < length && isLow(text[i + 1])) {
                // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                                   (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
                appendUtf8(out, cp);
                // Steps over the low half, which would otherwise be taken for an unpaired one on
                // the next round.
                ++i;
            } else {
                appendUtf8(out, kReplacement);  // high surrogate without its pair
            }
        } else if (isLow(u)) {
            appendUtf8(out, kReplacement);  // low surrogate without a high one
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string chUtf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return {};
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return chUtf16ToUtf8(text, n);
}

namespace {

// Length of the valid UTF-8 sequence at the start of text (2 to 4), or 0.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms, so the two-byte case
    // needs no minimum check later.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3Fu);
    }
    // Catches overlong forms that the lead byte alone does not reveal: E0 80 AF decodes to 0x2F,
    // which is below 0x800.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return 0;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return length;
}

void appendHexEscape(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

}  // namespace

// Backslashes are doubled, so an escape written here can be told from the same characters in the
// input.
std::string chEscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (b == '\\') {
            out += "\\\\";
            ++i;
        } else if (b == '\n') {
            out += "\\n";
            ++i;
        } else if (b == '\r') {
            out += "\\r";
            ++i;
        } else if (b == '\t') {
            out += "\\t";
            // Below 0x80 only control characters and DEL are left at this point; they skip the
            // sequence check and are escaped as single bytes.
            ++i;
        } else if (const std::size_t n = b >= 0x80 ? utf8SequenceLength(text.substr(i)) : 0; n != 0) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (c1) {
                appendHexEscape(out, b);
                appendHexEscape(out, static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
        } else {
            appendHexEscape(out, b);
            // Advancing by one byte lets decoding resume at the next possible start: E2 82 41
            // gives \xe2\x82A, and the A survives.
            ++i;
        }
    }
    return out;
}
