// Opens the shared record of LINKMOND_RUNTIME_DIR as whoever runs it and
// tries every way of changing it, one line each:
//   mapped <read-only|writable> <localIpv4 text>
//   open-rw <ok|refused>          opening the file for writing
//   mprotect <ok|refused>         making the mapping writable
//   store <faulted|done>          a store through the mapping, in a child
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/base.h"
#include "host/named_object.h"
#include "host/runtime.h"
#include "state/shared_net_info.h"

int main() {
    SharedNetInfo* info = getSharedNetInfo();
    if (info == nullptr) {
        std::printf("mapped none\n");
        return 1;
    }
    std::printf("mapped %s %s\n", platform::isNamedObjectReadOnly(info) ? "read-only" : "writable",
                chInAddr(info->localIpv4).toString().c_str());

    const int fd = open(platform::runtimeObjectName("networkData").c_str(), O_RDWR | O_CLOEXEC);
    std::printf("open-rw %s\n", fd >= 0 ? "ok" : "refused");
    if (fd >= 0) close(fd);

    const long pageSize = sysconf(_SC_PAGESIZE);
    void* page =
        reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(info) & ~(static_cast<std::uintptr_t>(pageSize) - 1));
    std::printf("mprotect %s\n",
                mprotect(page, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE) == 0 ? "ok" : "refused");

    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        reinterpret_cast<volatile unsigned char*>(info)[0x24] = 1;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("store %s\n", WIFSIGNALED(status) ? "faulted" : "done");
    return 0;
}
