// The configuration reader on inih.
//
// Semantics, chosen to match what INI users expect from the Windows profile
// API: section and key names compare case-insensitively, the first
// occurrence of a key in a section wins, values are trimmed, ';' starts an
// inline comment. CRLF line ends, a missing final newline and a UTF-8 byte
// order mark are accepted. A file that inih cannot parse, one with a NUL byte,
// a line longer than the reader's line limit, or more than kMaxFileBytes, is
// malformed: every key then reads as its default, so a damaged file never
// yields a half-read value.
#include "platform/config.h"
#include "platform/linux/ini_text.h"

#include <ini.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/outside_file.h"
#include "platform/settings.h"

namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

struct Reader {
    std::string_view text;
    std::size_t next = 0;
    bool malformed = false;
};

// Hands inih one line at a time and flags the cases that inih itself would
// silently split or cut.
char* readLine(char* str, int num, void* stream) {
    auto* r = static_cast<Reader*>(stream);
    if (r->malformed || num < 2 || r->next >= r->text.size()) return nullptr;
    int len = 0;
    while (r->next < r->text.size()) {
        const char c = r->text[r->next++];
        if (c == '\0') {
            r->malformed = true;
            return nullptr;
        }
        if (c == '\n') break;
        if (len >= num - 2) {  // room for '\n' handling and the NUL
            r->malformed = true;
            return nullptr;
        }
        str[len++] = c;
    }
    str[len] = '\0';
    return str;
}

bool equalsIgnoreCase(const char* a, const std::string& b) {
    std::size_t n = std::strlen(a);
    if (n != b.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

struct Lookup {
    const std::string* section = nullptr;
    const std::string* key = nullptr;
    bool found = false;
    std::string value;
};

int onEntry(void* user, const char* section, const char* name, const char* value) {
    auto* l = static_cast<Lookup*>(user);
    if (!l->found && name != nullptr && equalsIgnoreCase(section, *l->section) && equalsIgnoreCase(name, *l->key)) {
        l->found = true;
        l->value = value != nullptr ? value : "";
    }
    return 1;
}

// A plain file name inside the configuration directory: no separators and no
// way to step out of it.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The last configuration file read, kept while the file shows the same
// identity, size and times: the monitoring cycle asks for its value several
// times a cycle, and a file that did not change is not read again. Times
// have the granularity of the kernel's coarse clock, so a copy is trusted only
// when it was read a second or more after the file last changed: a write in
// the same tick as our read could otherwise look like no change.
struct CachedFile {
    std::string path;
    struct stat st {};
    timespec readAt{};
    bool ok = false;
    std::string text;
};

bool sameStamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool readConfigFile(const std::string& path, std::string* text) {
    static std::mutex m;
    static CachedFile* cache = new CachedFile;  // never destroyed: read while exit handlers run
    struct stat st {};
    const bool known = stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(m);
    if (known && cache->path == path && cache->st.st_dev == st.st_dev && cache->st.st_ino == st.st_ino &&
        cache->st.st_size == st.st_size && sameStamp(cache->st.st_mtim, st.st_mtim) &&
        sameStamp(cache->st.st_ctim, st.st_ctim) && cache->readAt.tv_sec - st.st_ctim.tv_sec >= 2) {
        *text = cache->text;
        return cache->ok;
    }
    const bool ok = platform::readOutsideFile(path, kMaxFileBytes, text);
    if (known) {
        cache->path = path;
        cache->st = st;
        clock_gettime(CLOCK_REALTIME, &cache->readAt);
        cache->ok = ok;
        cache->text = *text;
    } else {
        cache->path.clear();
    }
    return ok;
}

}  // namespace

std::string platform::configDirectory() {
    const PlatformSettings& settings = platformSettings();
    const char* v = std::getenv(settings.configDirVariable);
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(settings.configDirectory);
}

chRegSection::chRegSection(const std::string& file, const std::string& section) : section_(section) {
    if (isPlainFileName(file)) path_ = platform::configDirectory() + "/" + file;
}

std::string platform::iniValue(std::string_view text, const std::string& section, const std::string& key,
                               const std::string& defaultValue) {
    if (text.size() > kMaxFileBytes) return defaultValue;
    Reader reader;
    reader.text = text;
    Lookup lookup;
    lookup.section = &section;
    lookup.key = &key;
    const int rc = ini_parse_stream(&readLine, &reader, &onEntry, &lookup);
    if (rc != 0 || reader.malformed || !lookup.found) return defaultValue;
    return lookup.value;
}

std::string chRegSection::GetTextValue(const std::string& key, const std::string& defaultValue) const {
    if (path_.empty()) return defaultValue;
    std::string text;
    if (!readConfigFile(path_, &text)) return defaultValue;
    return platform::iniValue(text, section_, key, defaultValue);
}
