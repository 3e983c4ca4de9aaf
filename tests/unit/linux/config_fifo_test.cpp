#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/config.h"
#include "tests/fakes/fifo.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::IsolatedDirs;

// A FIFO (or device) named system.ini must not stall the reader in its open:
// nobody may ever write to it.
TEST(Config, FifoInPlaceOfFileGivesDefaultWithoutWaiting) {
    IsolatedDirs dirs;
    mkdir(dirs.configDir().c_str(), 0700);
    linkmond_test::ScopedFifo fifo(dirs.configDir() + "/system.ini");
    ASSERT_TRUE(fifo.ok());
    auto value = std::async(std::launch::async, [] {
        return chRegSection("system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d");
    });
    const bool done = value.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    if (!done) fifo.releaseReaders();
    EXPECT_TRUE(done) << "the reader waits for a writer of the FIFO";
    EXPECT_EQ(value.get(), "d");
}

}  // namespace
