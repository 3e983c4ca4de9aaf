// A FIFO where a file is expected, for readers that must not wait on it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace linkmond_test {

class ScopedFifo {
public:
    explicit ScopedFifo(std::string path) : path_(std::move(path)) { ok_ = mkfifo(path_.c_str(), 0600) == 0; }
    ~ScopedFifo() {
        releaseReaders();
        unlink(path_.c_str());
    }
    ScopedFifo(const ScopedFifo&) = delete;
    ScopedFifo& operator=(const ScopedFifo&) = delete;

    bool ok() const { return ok_; }
    // A reader stuck in a blocking open gets its writer and then end of file,
    // so that a failing test ends instead of hanging. Returns whether one was
    // waiting (a non-blocking open for writing succeeds only then).
    bool releaseReaders() const {
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    // For good: a writer held while the FIFO's name goes, so that a reader
    // waiting now gets through and later opens find no file.
    void removeReleasingReaders() const {
        const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        unlink(path_.c_str());
        if (fd >= 0) close(fd);
    }

private:
    std::string path_;
    bool ok_ = false;
};

}  // namespace linkmond_test
