// The runtime directory under faults: creators killed at the worst moment,
// a full filesystem, a lock holder that stops. Every body that opens the
// record runs in a child process of its own (a fresh mapping each time).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "host/named_object.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/status_expect.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::runInChild;

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that named a process a moment ago and names none now.
pid_t deadPid() {
    linkmond_test::Child child([] {});
    const pid_t pid = child.pid();
    child.wait();
    return pid;
}

// A creator killed between linking the record's name and dropping its
// temporary name leaves a second name of the live record. The next opener
// under the lock removes it, and every other temporary of a dead creator, but
// not one whose creator lives, and keeps the record as it is.
TEST(RuntimeFaults, TemporariesOfDeadCreatorsAreSweptByTheNextOpener) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    const std::string run = dirs.runtimeDir();
    ASSERT_EQ(runInChild([] {
                  SharedNetInfo* info = getSharedNetInfo();
                  ASSERT_NE(info, nullptr);
                  storeSharedField(info->localIpv4, in_addr{htonl(0x0A000001)});
              }),
              0);
    const std::string dead = std::to_string(deadPid());
    const std::string alive = std::to_string(getpid());
    ASSERT_EQ(link((run + "/networkData").c_str(), (run + "/networkData.tmp-" + dead + "-3").c_str()), 0);
    std::ofstream(run + "/tasks.tmp-" + dead + "-0") << "half a registry";
    std::ofstream(run + "/networkData.tmp-" + alive + "-9") << "a live creator's";

    ASSERT_EQ(runInChild([] {
                  ASSERT_NE(getSharedNetInfo(), nullptr);
                  EXPECT_EQ(state::netGetLocalIP_ipv4().s_addr, htonl(0x0A000001)) << "the record was kept";
              }),
              0);
    const std::vector<std::string> left = entriesOf(run);
    EXPECT_EQ(std::count(left.begin(), left.end(), "networkData.tmp-" + dead + "-3"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "tasks.tmp-" + dead + "-0"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "networkData.tmp-" + alive + "-9"), 1);
    struct stat st {};
    ASSERT_EQ(stat((run + "/networkData").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the record has no second name left";
}

// A process stopped while it holds the named-object lock: another process's
// first query gives up after a bounded wait with one clear line and answers
// the initial values; its next call, once the lock is free, gets the record.
TEST(RuntimeFaults, StoppedLockHolderDelaysTheFirstQueryOnlyForABoundedTime) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    linkmond_test::Child holder([] {
        // Stopped in a group of its own, which stays tied to the test's
        // process: a stopped member of the runner's group would be killed
        // with SIGHUP should that group become orphaned meanwhile.
        setpgid(0, 0);
        uCSystemNamedObjectHelper::getInstance().getMutex().Lock(-1);
        raise(SIGSTOP);
        uCSystemNamedObjectHelper::getInstance().getMutex().Unlock();
    });
    int status = 0;
    ASSERT_EQ(waitpid(holder.pid(), &status, WUNTRACED), holder.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    linkmond_test::Pipe firstDone;
    linkmond_test::Pipe lockFree;
    linkmond_test::Child reader([&] {
        std::vector<std::string> lines;
        auto previous = platform::setLogObserver([&](int level, std::string_view module, std::string_view text) {
            if (module == "NamedObject" && level >= 3) lines.emplace_back(text);
        });
        EXPECT_EQ(getSharedNetInfo(), nullptr);
        linkmond_test::expectQueriesMatch(linkmond_test::expectedInitialRecord());
        platform::setLogObserver(std::move(previous));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("namedObjects.lock"), std::string::npos) << lines[0];
        firstDone.send(1);
        std::uint64_t go = 0;
        ASSERT_TRUE(lockFree.receive(&go));
        EXPECT_NE(getSharedNetInfo(), nullptr) << "the next call tries again";
    });
    std::uint64_t done = 0;
    const bool gaveUp = firstDone.receive(&done, 20000);
    EXPECT_TRUE(gaveUp) << "the first query waits for the stopped holder";
    holder.kill(SIGCONT);
    EXPECT_EQ(holder.wait(), 0);
    lockFree.send(1);
    if (!gaveUp) reader.kill(SIGKILL);
    EXPECT_EQ(reader.wait(), gaveUp ? 0 : 128 + SIGKILL);
}

}  // namespace
