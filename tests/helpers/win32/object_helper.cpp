// The second process of the Windows named-object and task tests. It prints
// one line per step on stdout and is driven by its arguments:
//   create-or-open NAME GO DONE
//                             prints "ready", waits for the named event GO,
//                             takes the named-object mutex and gets a 64-byte
//                             object; a creator writes 0x5EED1E55 into it
//                             (after a pause, so that racing openers would see
//                             an uninitialised object if the mutex let them).
//                             Prints "created V" or "opened V", V the word
//                             read, and keeps the object until the event DONE.
//   hold NAME                 takes the mutex, creates the object, writes
//                             0xDEAD, prints "holding", then waits to be killed.
//   write NAME VALUE          opens or creates the object and writes VALUE.
//   record                    prints the shared record's zone offset and WAN
//                             state as "record Z W".
//   task                      prints "task ID" for this thread, then waits to
//                             be killed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base.h"
#include "host/named_object.h"
#include "state/shared_net_info.h"

namespace {

constexpr std::uint32_t kInitialised = 0x5EED1E55;

std::uint32_t* object(const std::string& name, int* created) {
    return static_cast<std::uint32_t*>(
        uCSystemNamedObjectHelper::getInstance().getNamedObjectManager().GetNamedObject(name, 64, created));
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    chMutex_Local& mutex = uCSystemNamedObjectHelper::getInstance().getMutex();

    if (mode == "create-or-open" && argc == 5) {
        HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
        HANDLE done = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
        if (go == nullptr || done == nullptr) return 5;
        say("ready");
        WaitForSingleObject(go, INFINITE);
        if (mutex.Lock(-1) != 1) return 3;
        int created = 0;
        std::uint32_t* p = object(argv[2], &created);
        if (p == nullptr) return 4;
        if (created) {
            Sleep(30);
            p[0] = kInitialised;
        }
        const std::uint32_t seen = p[0];
        mutex.Unlock();
        char line[64];
        std::snprintf(line, sizeof line, "%s %08X", created ? "created" : "opened", seen);
        say(line);
        WaitForSingleObject(done, INFINITE);
        return 0;
    }
    if (mode == "hold" && argc == 3) {
        if (mutex.Lock(-1) != 1) return 3;
        int created = 0;
        std::uint32_t* p = object(argv[2], &created);
        if (p == nullptr || !created) return 4;
        p[0] = 0xDEAD;
        say("holding");
        Sleep(INFINITE);
    }
    if (mode == "write" && argc == 4) {
        int created = 0;
        std::uint32_t* p = object(argv[2], &created);
        if (p == nullptr) return 4;
        p[0] = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
        say("written");
        return 0;
    }
    if (mode == "record") {
        SharedNetInfo* r = getSharedNetInfo();
        if (r == nullptr) return 4;
        say("record " + std::to_string(r->zoneOffsetSeconds) + " " + std::to_string(r->wanStaIpv4));
        return 0;
    }
    if (mode == "task") {
        say("task " + std::to_string(etlGetCurrentTaskId()));
        Sleep(INFINITE);
    }
    return 2;
}
