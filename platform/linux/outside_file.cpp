#include "platform/outside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool readOutsideFile(const std::string& path, std::size_t maxBytes, std::string* text) {
    text->clear();
    // O_NONBLOCK: an open of a FIFO without a writer would otherwise wait for
    // one for good. O_NOCTTY: a terminal named here must not become ours.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // Judged on the descriptor we read from, so the path cannot be swapped
    // between the check and the read.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) return false;
    // The size can change while we read (and is 0 for many kernel files), so
    // the cap is enforced on what arrives.
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            text->clear();
            return false;
        }
        text->append(buf, static_cast<std::size_t>(n));
        if (text->size() > maxBytes) {
            text->clear();
            return false;
        }
    }
    return true;
}

}  // namespace platform
