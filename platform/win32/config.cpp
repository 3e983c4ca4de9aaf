// The configuration reader on the Windows profile API (GetPrivateProfileStringA).
//
// As on Linux: section and key names compare case-insensitively, the first
// occurrence of a key in a section wins, values are trimmed, CRLF and LF line
// ends, a missing final newline and a UTF-8 byte order mark are accepted, and
// a value that does not fit kMaxValueBytes reads as the default rather than
// cut. Where the profile reader differs from the Linux one (and this reader
// keeps its behaviour):
//   - a value in matching quotes ("..." or '...') loses the quotes;
//   - ';' starts a comment only at the start of a line: "10.0.0.8 ; old"
//     is the whole value;
//   - a malformed line is skipped instead of making the whole file read as
//     the defaults, and no file size or line length is refused as such;
//   - a NUL byte ends the value of its line.
// The path is always a full one: the profile API reads a bare file name from
// the Windows directory.
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/settings.h"

namespace {

constexpr DWORD kMaxValueBytes = 1 << 20;

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool equalsIgnoreCase(const char* a, std::size_t n, const std::string& b) {
    if (n != b.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Calls the profile reader with a growing buffer. A list (key names) ends
// with two NULs, a value with one; the reader signals a cut result by
// returning size - 2 or size - 1. False when the result does not fit.
bool readProfile(const std::string& section, const char* key, const std::string& path, bool list,
                 std::vector<char>* out) {
    for (DWORD size = 4096; size <= kMaxValueBytes * 2; size *= 2) {
        out->assign(size, '\0');
        const DWORD n = GetPrivateProfileStringA(section.c_str(), key, "", out->data(), size, path.c_str());
        if (n < size - (list ? 2 : 1)) {
            out->resize(n);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string platform::configDirectory() {
    const PlatformSettings& settings = platformSettings();
    if (const char* v = std::getenv(settings.configDirVariable); v != nullptr && *v != '\0') return v;
    const char* data = std::getenv("ProgramData");
    return std::string(data != nullptr && *data != '\0' ? data : "C:\\ProgramData") + "\\" + settings.configFolder;
}

chRegSection::chRegSection(const std::string& file, const std::string& section) : section_(section) {
    if (isPlainFileName(file)) path_ = platform::configDirectory() + "\\" + file;
}

std::string chRegSection::GetTextValue(const std::string& key, const std::string& defaultValue) const {
    if (path_.empty() || key.empty() || section_.empty()) return defaultValue;
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return defaultValue;

    // The reader gives no sign of a missing key (it returns the default we
    // pass), so ask for the section's key names first.
    std::vector<char> names;
    if (!readProfile(section_, nullptr, path_, true, &names)) return defaultValue;
    bool present = false;
    for (std::size_t i = 0; i < names.size();) {
        const std::size_t len = std::char_traits<char>::length(names.data() + i);
        if (len == 0) break;
        if (equalsIgnoreCase(names.data() + i, len, key)) present = true;
        i += len + 1;
    }
    if (!present) return defaultValue;
    std::vector<char> value;
    if (!readProfile(section_, key.c_str(), path_, false, &value)) return defaultValue;
    return std::string(value.data(), value.size());
}
