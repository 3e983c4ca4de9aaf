// A second, independent mapping of a record file: what another process or a
// tool sees, without going through the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace linkmond_test {

class RecordFile {
public:
    // Maps the whole file read-write; ok() is false when it cannot.
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool ok() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    std::uint8_t* data() { return data_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Size, mode bits and content of a file or symlink, for "nothing changed".
struct FileFacts {
    bool exists = false;
    unsigned mode = 0;
    unsigned uid = 0;
    long long size = -1;
    std::string content;  // regular files; the target for symlinks
    bool operator==(const FileFacts&) const = default;
};
FileFacts factsOf(const std::string& path);

}  // namespace linkmond_test
