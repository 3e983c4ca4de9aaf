// A member of a thread group in a second process, for the Windows group
// tests: joins the group given as its argument, prints "ready", then one line
// per message ("hex wParam lParam"), until it is ended.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "host/thread_group.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: group_member <group>\n");
        return 2;
    }
    static std::mutex out;
    chThreadGroupMember member;
    std::string error;
    if (!member.JoinThreadGroup(
            argv[1],
            [](const msgObject& msg) {
                std::lock_guard<std::mutex> lock(out);
                std::printf("%x %u %d\n", msg.message, msg.wParam, msg.lParam);
                std::fflush(stdout);
            },
            &error)) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(out);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    Sleep(INFINITE);
    return 0;
}
