// The shrinking-mapping guard on Linux: a SIGBUS handler that finds the
// faulting address's mapping in /proc/self/maps and, when it maps a file of
// the guarded name, puts a private zero page in its place.
//
// Everything the handler does is async-signal-safe: open, read, close, mmap
// and sigaction are system calls, the parsing works on buffers on its own
// stack, and what it records goes into fixed slots claimed with atomics. It
// finds the mapping by address instead of keeping a list of its own, so it
// guards the mappings of any library in the process (the module's, loaded
// with dlopen, or a host's own) without their telling it.
#include "platform/mapping_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kPathBytes = 4096;
constexpr int kSlots = 16;

// Set once, before the handler is installed; read by the handler only.
char g_name[kNameBytes];
std::uintptr_t g_pageSize = 4096;
struct sigaction g_previous {};
std::mutex g_installMutex;
bool g_installed = false;  // guarded by g_installMutex

std::atomic<std::uint64_t> g_faults{0};

// A page the handler covered, so that reattach can map the file there again.
struct Covered {
    std::atomic<int> state{0};  // 0 free, 1 being written by a handler, 2 covered
    std::uintptr_t page = 0;
    std::uint64_t fileOffset = 0;
    int prot = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char path[kPathBytes] = {};
};
Covered g_covered[kSlots];

// One line of /proc/self/maps, as far as the guard needs it.
struct MapLine {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char perms[5] = {};
    std::uint64_t offset = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const char* path = nullptr;  // into the line; "" when none
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a number in that base at *p and moves past it; false when none.
bool number(const char** p, unsigned base, unsigned long long* out) {
    unsigned long long v = 0;
    const char* s = *p;
    int d;
    while ((d = hexDigit(*s)) >= 0 && static_cast<unsigned>(d) < base) {
        v = v * base + static_cast<unsigned>(d);
        ++s;
    }
    if (s == *p) return false;
    *out = v;
    *p = s;
    return true;
}

bool expect(const char** p, char c) {
    if (**p != c) return false;
    ++*p;
    return true;
}

void skipBlanks(const char** p) {
    while (**p == ' ' || **p == '\t') ++*p;
}

// "start-end perms offset major:minor inode   path"
bool parseLine(const char* line, MapLine* out) {
    const char* p = line;
    unsigned long long start = 0, end = 0, offset = 0, major = 0, minor = 0, inode = 0;
    if (!number(&p, 16, &start) || !expect(&p, '-') || !number(&p, 16, &end) || !expect(&p, ' ')) return false;
    for (int i = 0; i < 4; ++i) {
        if (*p == '\0') return false;
        out->perms[i] = *p++;
    }
    skipBlanks(&p);
    if (!number(&p, 16, &offset)) return false;
    skipBlanks(&p);
    if (!number(&p, 16, &major) || !expect(&p, ':') || !number(&p, 16, &minor)) return false;
    skipBlanks(&p);
    if (!number(&p, 10, &inode)) return false;
    skipBlanks(&p);
    out->start = static_cast<std::uintptr_t>(start);
    out->end = static_cast<std::uintptr_t>(end);
    out->offset = offset;
    out->device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    out->inode = inode;
    out->path = p;
    return true;
}

// Whether path (as /proc/self/maps shows it, perhaps with " (deleted)")
// ends in the guarded name, or in a temporary name of it: a mapping keeps
// the name its file was opened by, and a new file is built under
// "<name>.tmp-..." before it gets its own.
bool isGuardedPath(const char* path) {
    std::size_t n = std::strlen(path);
    static constexpr char kDeleted[] = " (deleted)";
    constexpr std::size_t kDeletedLen = sizeof kDeleted - 1;
    if (n >= kDeletedLen && std::memcmp(path + n - kDeletedLen, kDeleted, kDeletedLen) == 0) n -= kDeletedLen;
    std::size_t base = n;
    while (base > 0 && path[base - 1] != '/') --base;
    const std::size_t nameLen = std::strlen(g_name);
    if (base == 0 || nameLen == 0 || n - base < nameLen || std::memcmp(path + base, g_name, nameLen) != 0) return false;
    static constexpr char kTemporary[] = ".tmp-";
    constexpr std::size_t kTemporaryLen = sizeof kTemporary - 1;
    return n - base == nameLen ||
           (n - base > nameLen + kTemporaryLen && std::memcmp(path + base + nameLen, kTemporary, kTemporaryLen) == 0);
}

// Finds the mapping that holds address; false when none does or the maps
// cannot be read.
bool findMapping(std::uintptr_t address, MapLine* found, char* line, std::size_t lineBytes) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[1024];
    std::size_t used = 0;
    bool overlong = false;
    bool hit = false;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && !hit; ++i) {
            if (chunk[i] != '\n') {
                if (used + 1 < lineBytes)
                    line[used++] = chunk[i];
                else
                    overlong = true;
                continue;
            }
            line[used] = '\0';
            MapLine m;
            // An overlong line has lost the end of its path: never ours.
            if (!overlong && parseLine(line, &m) && m.start <= address && address < m.end) {
                *found = m;
                hit = true;
            }
            used = 0;
            overlong = false;
        }
        if (hit) break;
    }
    close(fd);
    return hit;
}

// Covers the faulting page with zeros when it belongs to a guarded mapping.
bool cover(std::uintptr_t address) {
    char line[kPathBytes + 128];
    MapLine m;
    if (!findMapping(address, &m, line, sizeof line)) return false;
    if (m.perms[3] != 's' || m.inode == 0 || !isGuardedPath(m.path)) return false;
    const std::uintptr_t page = address & ~(g_pageSize - 1);
    const int prot = (m.perms[0] == 'r' ? PROT_READ : 0) | (m.perms[1] == 'w' ? PROT_WRITE : 0);
    if (mmap(reinterpret_cast<void*>(page), g_pageSize, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        return false;
    for (Covered& c : g_covered) {
        int expected = 0;
        if (!c.state.compare_exchange_strong(expected, 1)) continue;
        c.page = page;
        c.fileOffset = m.offset + (page - m.start);
        c.prot = prot;
        c.device = m.device;
        c.inode = m.inode;
        std::size_t n = std::strlen(m.path);
        if (n >= sizeof c.path) n = sizeof c.path - 1;
        std::memcpy(c.path, m.path, n);
        c.path[n] = '\0';
        c.state.store(2);
        break;
    }
    return true;
}

void onBus(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (info != nullptr && info->si_code == BUS_ADRERR && cover(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
        g_faults.fetch_add(1);
        errno = savedErrno;
        return;
    }
    // Not ours: what would have happened without the guard.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
               g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
    } else {
        // The default action: a fault recurs as soon as we return, and a
        // signal somebody sent is sent again, both now to the default.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGBUS, &dfl, nullptr);
        if (info == nullptr || info->si_code <= 0) raise(sig);
    }
    errno = savedErrno;
}

}  // namespace

namespace platform {

bool guardShrinkingMappings(const char* fileName, std::string* why) {
    std::lock_guard<std::mutex> lock(g_installMutex);
    const std::size_t n = fileName != nullptr ? std::strlen(fileName) : 0;
    if (n == 0 || n >= kNameBytes || std::strchr(fileName, '/') != nullptr) {
        if (why != nullptr) *why = "not a file name the guard can take";
        return false;
    }
    if (g_installed) {
        if (std::strcmp(g_name, fileName) == 0) return true;
        if (why != nullptr) *why = std::string("the guard is set already, for ") + g_name;
        return false;
    }
    std::memcpy(g_name, fileName, n + 1);
    if (const long size = sysconf(_SC_PAGESIZE); size > 0) g_pageSize = static_cast<std::uintptr_t>(size);
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &g_previous) != 0) {
        if (why != nullptr) *why = std::string("cannot install the SIGBUS handler: ") + std::strerror(errno);
        g_name[0] = '\0';
        return false;
    }
    g_installed = true;
    return true;
}

std::uint64_t shrunkMappingFaults() { return g_faults.load(); }

namespace {
// Maps the file at path over c's page when it is c's file and has grown back
// over that page.
bool mapBack(const Covered& c, const std::string& path) {
    const int fd = open(path.c_str(), ((c.prot & PROT_WRITE) != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool back = false;
    if (fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == c.device &&
        static_cast<unsigned long long>(st.st_ino) == c.inode && st.st_size > static_cast<off_t>(c.fileOffset)) {
        back = mmap(reinterpret_cast<void*>(c.page), g_pageSize, c.prot, MAP_SHARED | MAP_FIXED, fd,
                    static_cast<off_t>(c.fileOffset)) != MAP_FAILED;
    }
    close(fd);
    return back;
}
}  // namespace

int reattachShrunkMappings() {
    int left = 0;
    for (Covered& c : g_covered) {
        if (c.state.load() != 2) continue;
        // The name the mapping was made by, or, for a temporary name that is
        // gone, the name it was built for; the identity check decides.
        std::string path = c.path;
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        const std::size_t slash = path.rfind('/');
        const std::string temporary = std::string(g_name) + ".tmp-";
        const bool isTemporary =
            slash != std::string::npos && path.compare(slash + 1, temporary.size(), temporary) == 0;
        if (mapBack(c, path) || (isTemporary && mapBack(c, path.substr(0, slash + 1) + g_name)))
            c.state.store(0);
        else
            ++left;
    }
    return left;
}

}  // namespace platform
