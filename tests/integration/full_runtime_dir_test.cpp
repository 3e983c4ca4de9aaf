// A runtime directory on a full filesystem: a small tmpfs of the test's own,
// mounted in a private mount namespace of a forked child, so that nothing of
// the host's mounts changes. Needs root (CAP_SYS_ADMIN) for the namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/log.h"
#include "host/named_object.h"
#include "service/service_control.h"
#include "state/shared_net_info.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fake_adapter_os.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/status_expect.h"
#include "tests/fakes/test_env.h"

namespace {

constexpr int kCannotIsolate = 77;

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    return names;
}

// Runs body in a forked child with a mount namespace of its own, in which
// root is a tmpfs of that size and LINKMOND_RUNTIME_DIR the empty directory
// "run" on it. The child's exit status; kCannotIsolate when no such
// namespace can be made here.
int runOnPrivateTmpfs(const std::string& root, const std::string& size, const std::function<void()>& body) {
    return linkmond_test::runInChild([&] {
        const std::string options = "size=" + size + ",mode=0700";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(kCannotIsolate);
        const std::string run = root + "/run";
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        setenv("LINKMOND_RUNTIME_DIR", run.c_str(), 1);
        body();
    });
}

// Writes until the filesystem refuses another byte.
void fill(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'F');
    for (int i = 0; i < 100000 && out; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The record and the task registry cannot get their blocks: neither is
// created (no temporary is left), one clear line says why, the queries answer
// the record's initial values and nobody is killed by SIGBUS. Once there is
// room again, the next call gets the record.
TEST(FullRuntimeDirectory, NothingIsCreatedAndTheQueriesAnswerInitialValues) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    linkmond_test::TempDir mountPoint("linkmond-full");
    const std::string root = mountPoint.path();
    const std::string run = root + "/run";
    const int rc = runOnPrivateTmpfs(root, "64k", [&] {
        fill(root + "/filler");

        std::vector<std::string> lines;
        auto previous = platform::setLogObserver([&](int level, std::string_view, std::string_view text) {
            if (level >= 3) lines.emplace_back(text);
        });
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(getSharedNetInfo(), nullptr);
            linkmond_test::expectQueriesMatch(linkmond_test::expectedInitialRecord());
            EXPECT_EQ(etlGetCurrentTaskId(), 0u);
        }
        platform::setLogObserver(std::move(previous));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("no space left"), std::string::npos) << lines[0];
        for (const std::string& name : entriesOf(run))
            EXPECT_EQ(name, "namedObjects.lock") << "left over after the failure: " << name;

        ASSERT_EQ(unlink((root + "/filler").c_str()), 0);
        SharedNetInfo* info = getSharedNetInfo();
        ASSERT_NE(info, nullptr);
        linkmond_test::expectQueriesMatch(linkmond_test::expectedInitialRecord());
    });
    if (rc == kCannotIsolate) GTEST_SKIP() << "cannot make a private mount namespace with a tmpfs here";
    EXPECT_EQ(rc, 0) << (rc == 128 + SIGBUS ? "killed by SIGBUS" : "the child failed");
}

// The writer claim on a full filesystem: a claim whose file cannot get its
// blocks is refused with the reason; one whose file has them already is
// taken and names its holder, so linkmond knows the service is its own.
TEST(FullRuntimeDirectory, WriterClaimNeedsNoNewSpaceOnceItsFileExists) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    linkmond_test::TempDir mountPoint("linkmond-full");
    const std::string root = mountPoint.path();
    const int rc = runOnPrivateTmpfs(root, "1m", [&] {
        linkmond_test::FakeAdapterOs os;
        ASSERT_NE(getSharedNetInfo(), nullptr);
        ASSERT_NE(etlGetCurrentTaskId(), 0u);

        fill(root + "/filler");
        std::vector<std::string> lines;
        auto previous = platform::setLogObserver([&](int level, std::string_view, std::string_view text) {
            if (level >= 3) lines.emplace_back(text);
        });
        service::startNetworkService(true);
        platform::setLogObserver(std::move(previous));
        EXPECT_FALSE(GetNamedObjectWriter(SHARED_NET_INFO_NAME).held);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("No space left"), std::string::npos) << lines[0];
        service::stopNetworkService();

        ASSERT_EQ(unlink((root + "/filler").c_str()), 0);
        service::startNetworkService(true);
        EXPECT_TRUE(GetNamedObjectWriter(SHARED_NET_INFO_NAME).byThisProcess);
        service::stopNetworkService();

        fill(root + "/filler");
        service::startNetworkService(true);
        const NamedObjectWriterInfo writer = GetNamedObjectWriter(SHARED_NET_INFO_NAME);
        EXPECT_TRUE(writer.held);
        EXPECT_TRUE(writer.byThisProcess) << "the holder's record could not be written";
        service::stopNetworkService();
    });
    if (rc == kCannotIsolate) GTEST_SKIP() << "cannot make a private mount namespace with a tmpfs here";
    EXPECT_EQ(rc, 0) << (rc == 128 + SIGBUS ? "killed by SIGBUS" : "the child failed");
}

}  // namespace
