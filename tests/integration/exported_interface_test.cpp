// The library as a second host sees it: a process that loads liblinkmond.so
// while the service runs in another process reaches that service only
// through the record, never its adapter list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "adapters/adapter_info.h"
#include "platform/sys_mac.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::Child;
using linkmond_test::Pipe;

// The exports a host resolves by the interface's version.
template <typename Fn>
Fn exported(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlvsym(lib, name, "LINKMOND_1"));
}

std::string macText(const unsigned char* b, char separator) {
    char text[32];
    if (separator == 0)
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    else
        std::snprintf(text, sizeof text, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", b[0], separator, b[1], separator, b[2],
                      separator, b[3], separator, b[4], separator, b[5]);
    return text;
}

TEST(ExportedInterface, AnotherProcessSeesTheRunningServiceThroughTheRecordOnly) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;

    // The service's process: a host of its own, forked before this process
    // loads the library.
    Pipe ready;
    Pipe stop;
    Child service([&] {
        void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto start = exported<void* (*)(bool)>(lib, "startService");
        auto stopService = exported<void (*)()>(lib, "stopService");
        auto running = exported<int (*)()>(lib, "netServiceRuning");
        ASSERT_TRUE(start && stopService && running);
        ASSERT_NE(start(true), nullptr);
        ready.send(running() != 0 ? 1 : 0);
        stop.closeWrite();
        stop.waitForClose();
        stopService();
    });
    ready.closeWrite();
    std::uint64_t runningThere = 0;
    ASSERT_TRUE(ready.receive(&runningThere)) << "the service's process did not start";
    EXPECT_EQ(runningThere, 1u) << "startService(true) returned before the record held its task";

    // Octets another component stored in the record's mac (the library's
    // service writes none).
    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    const unsigned char stored[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::memcpy(record.data() + 0x04, stored, 6);

    void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto running = exported<int (*)()>(lib, "netServiceRuning");
    auto count = exported<int (*)()>(lib, "netGetAdapterCount");
    auto list = exported<std::list<AdapterEntry> (*)()>(lib, "netGetAdapterList");
    auto mac = exported<const char* (*)(char)>(lib, "netGetMACText");
    ASSERT_TRUE(running && count && list && mac);

    EXPECT_NE(running(), 0) << "the other process's service counts as running here";
    EXPECT_EQ(count(), 0) << "the adapter list is only the service's process's";
    EXPECT_TRUE(list().empty());
    const char* first = mac(0);
    EXPECT_STREQ(first, "0a1b2c3d4e5f") << "while the service runs: the record's octets";
    const char* second = mac(':');
    EXPECT_STREQ(second, "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(first, second) << "one buffer, overwritten by the next call";

    stop.closeWrite();  // the service's process goes on to stop
    ASSERT_EQ(service.wait(), 0);

    EXPECT_EQ(running(), 0) << "the stored task ended with the service";
    const unsigned char* own = sysGetMAC();
    EXPECT_EQ(mac(0), macText(own, 0)) << "without a service: this machine's own address";
    EXPECT_EQ(mac('-'), macText(own, '-'));
    EXPECT_EQ(std::memcmp(record.data() + 0x04, stored, 6), 0) << "the record's octets are still there, unused";
    dlclose(lib);
}

}  // namespace
