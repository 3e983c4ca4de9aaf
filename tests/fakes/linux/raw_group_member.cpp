// A raw member on Linux: a listening socket under a member's name in the
// group directory, never accepted from or read.
#include "tests/fakes/raw_group_member.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "host/runtime.h"

namespace linkmond_test {

struct RawGroupMember::Impl {
    std::string path;
    int fd = -1;
    bool ok = false;
};

RawGroupMember::RawGroupMember(const std::string& group) : impl_(std::make_unique<Impl>()) {
    const std::string root = platform::runtimeDirectory() + "/groups";
    const std::string dir = root + "/" + group;
    // The error is not reported here: without the directory, bind fails and ok() returns false.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Set explicitly because the modes create_directories gives depend on the umask.
    chmod(platform::runtimeDirectory().c_str(), 0700);
    chmod(root.c_str(), 0700);
    chmod(dir.c_str(), 0700);
    impl_->path = dir + "/m-00000000deadbeef";
    impl_->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the bound of one less than the array keep the path terminated.
    std::strncpy(addr.sun_path, impl_->path.c_str(), sizeof addr.sun_path - 1);
    // Once listening, the kernel completes connections up to the backlog without an accept, so a
    // peer can connect although nobody reads.
    impl_->ok = impl_->fd >= 0 && bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                listen(impl_->fd, 16) == 0;
}

RawGroupMember::~RawGroupMember() {
    if (impl_->fd >= 0) close(impl_->fd);
    unlink(impl_->path.c_str());
}

bool RawGroupMember::ok() const { return impl_->ok; }

void RawGroupMember::die() {  // the socket closes, the file stays
    close(impl_->fd);
    // Keeps the destructor from closing a descriptor number that may since belong to something
    // else.
    impl_->fd = -1;
}

bool RawGroupMember::entryExists() const {
    // With an error code, a failed lookup returns false instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(impl_->path, ec);
}

}  // namespace linkmond_test
