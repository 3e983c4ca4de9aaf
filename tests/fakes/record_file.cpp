/*
 * Looks at files directly through system calls, so that tests can compare what is really on disk.
 * One part keeps a shared mapping of a whole file, the other takes a one-time copy of a path's
 * metadata and content.
 */
#include "tests/fakes/record_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace linkmond_test {

RecordFile::RecordFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // mmap rejects a length of zero, so an empty file leaves the object unmapped.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        // MAP_SHARED makes stores through data() reach the file and its other shared mappings.
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<std::uint8_t*>(p);
            size_ = static_cast<std::size_t>(st.st_size);
        }
    }
    // The mapping outlives the descriptor.
    close(fd);
}

RecordFile::~RecordFile() {
    if (data_) munmap(data_, size_);
}

FileFacts factsOf(const std::string& path) {
    FileFacts f;
    struct stat st {};
    // lstat describes a symlink itself, so a dangling one still counts as existing.
    if (lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.mode = st.st_mode;
    f.uid = st.st_uid;
    // A directory's size follows its entries, which are ours to add.
    f.size = S_ISDIR(st.st_mode) ? -1 : st.st_size;
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        if (n > 0) f.content.assign(buf, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        f.content = s.str();
    }
    return f;
}

}  // namespace linkmond_test
