// The Linux adapter devices behind the permanent-address query, against the
// kernel: only lookups, nothing is changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/adapter_calls.h"
#include "platform/device_io.h"

namespace {

// Goes through the same call table that the adapter scan's callers get, asking for an existing
// device with shared read and write access, so a refusal here comes from the path alone and not
// from the other arguments.
HANDLE openDevice(const std::string& path) {
    return platform::adapterCalls().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(DeviceIo, OpensOnlyInterfaceNames) {
    const std::vector<std::string> refused = {
        "",          "//./",
        "lo",  // no device prefix
        "\\\\.\\lo", "/dev/null", "//./../../etc/passwd",        "//./lo/../lo",      "//./.", "//./..",
        "//./lo:1",  // an address alias, which the kernel would resolve to lo
        "//./l o",   "//./lo\t",  "//./" + std::string(16, 'a'), "//./no-such-link0",
    };
    // The sixteen letters in the last row are one more than an interface name can hold, because
    // the kernel's limit of 16 counts the terminating zero. SCOPED_TRACE names the path that
    // failed, since the assertion sits in the helper loop.
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(openDevice(path), INVALID_HANDLE_VALUE);
    }
}

TEST(DeviceIo, LoopbackAnswersSixZeroBytes) {
    const platform::AdapterCalls& os = platform::adapterCalls();
    HANDLE lo = openDevice("//./lo");
    ASSERT_NE(lo, INVALID_HANDLE_VALUE);
    unsigned char out[256];
    // Loopback's address is all zeros, so a buffer that began as zeros would pass even if nothing
    // were written. The 0xee filling shows that six bytes were stored and that the seventh was
    // left alone.
    std::fill(std::begin(out), std::end(out), 0xee);
    DWORD oid = OID_802_3_PERMANENT_ADDRESS;
    DWORD returned = 0;
    ASSERT_TRUE(
        os.DeviceIoControl(lo, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 7), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0xee}));
    // Four bytes cannot hold the six of the address, so the call has to fail rather than give a
    // cut address.
    EXPECT_FALSE(os.DeviceIoControl(lo, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, out, 4, &returned, nullptr))
        << "an output buffer shorter than the address";
    EXPECT_TRUE(os.CloseHandle(lo));
}

}  // namespace
