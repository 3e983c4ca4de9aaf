// One service writes the record: a second one on the same runtime directory
// refuses to start and names the first; a service whose record stops being
// the named one stops itself. Services run in child processes of their own,
// as they would in separate hosts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/log.h"
#include "host/named_object.h"
#include "service/network_service.h"
#include "service/service_control.h"
#include "state/shared_net_info.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fake_adapter_os.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/test_env.h"

namespace {

using namespace std::chrono_literals;
using linkmond_test::Child;
using linkmond_test::Pipe;
using linkmond_test::runInChild;

std::uint32_t hostTask() {
    std::uint32_t id = 0;
    EXPECT_TRUE(service::networkServiceInstance()->hostThread().invoke([&] { id = etlGetCurrentTaskId(); }));
    return id;
}

template <typename Fn>
bool eventually(Fn done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The second service leaves the first one's task in the record and says who
// writes it; once the first was killed -9, a new start succeeds.
TEST(SingleWriter, SecondServiceRefusesUntilTheFirstIsGone) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    linkmond_test::FakeAdapterOs os;
    os.table.adapter("eth0").ipv4("192.168.1.10");
    Pipe firstTask;
    Child first([&] {
        ASSERT_NE(service::startNetworkService(true), nullptr);
        firstTask.send(hostTask());
        for (;;) pause();
    });
    std::uint64_t task = 0;
    ASSERT_TRUE(firstTask.receive(&task));
    ASSERT_NE(task, 0u);

    ASSERT_EQ(runInChild([&] {
                  std::vector<std::string> lines;
                  auto previous = platform::setLogObserver([&](int level, std::string_view, std::string_view text) {
                      if (level >= 3) lines.emplace_back(text);
                  });
                  networkService* second = service::startNetworkService(true);
                  platform::setLogObserver(std::move(previous));
                  EXPECT_NE(second, nullptr) << "the instance is handed out all the same";
                  SharedNetInfo* record = getSharedNetInfo();
                  ASSERT_NE(record, nullptr);
                  EXPECT_EQ(loadSharedField(record->serviceTaskId), task) << "the first service's task is kept";
                  EXPECT_EQ(service::networkServiceRunning(), 1);
                  EXPECT_EQ(service::networkAdapterCount(), 0) << "no cycle ran";
                  ASSERT_EQ(lines.size(), 1u);
                  EXPECT_NE(lines[0].find("process " + std::to_string(first.pid())), std::string::npos) << lines[0];
                  const NamedObjectWriterInfo writer = GetNamedObjectWriter(SHARED_NET_INFO_NAME);
                  EXPECT_TRUE(writer.held);
                  EXPECT_EQ(writer.processId, static_cast<std::uint64_t>(first.pid()));
                  EXPECT_EQ(writer.taskId, task);
                  service::stopNetworkService();
              }),
              0);

    first.kill(SIGKILL);
    first.wait();
    ASSERT_EQ(runInChild([&] {
                  ASSERT_NE(service::startNetworkService(true), nullptr);
                  SharedNetInfo* record = getSharedNetInfo();
                  ASSERT_NE(record, nullptr);
                  EXPECT_EQ(loadSharedField(record->serviceTaskId), hostTask());
                  EXPECT_EQ(service::networkServiceRunning(), 1);
                  EXPECT_EQ(GetNamedObjectWriter(SHARED_NET_INFO_NAME).processId, static_cast<std::uint64_t>(getpid()));
                  service::stopNetworkService();
                  EXPECT_FALSE(GetNamedObjectWriter(SHARED_NET_INFO_NAME).held) << "stopping releases the claim";
              }),
              0);
}

// A child that the running service's process forks does not keep the claim
// alive after that process has died.
TEST(SingleWriter, ForkedChildDoesNotInheritTheClaim) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    linkmond_test::FakeAdapterOs os;
    Pipe childPid;
    Child host([&] {
        ASSERT_NE(service::startNetworkService(true), nullptr);
        Child orphan([] {
            for (;;) pause();
        });
        childPid.send(static_cast<std::uint64_t>(orphan.pid()));
        for (;;) pause();
    });
    std::uint64_t orphan = 0;
    ASSERT_TRUE(childPid.receive(&orphan));
    host.kill(SIGKILL);
    host.wait();
    const bool released = eventually([] { return !GetNamedObjectWriter(SHARED_NET_INFO_NAME).held; });
    kill(static_cast<pid_t>(orphan), SIGKILL);
    EXPECT_TRUE(released) << "the forked child holds the dead service's claim";
}

// The record replaced under a running service (or its directory removed):
// the next cycle notices, says so, and the service ends, so that its task no
// longer reads as running and another service may take the new record.
TEST(SingleWriter, ServiceWhoseRecordIsReplacedStopsAtItsNextCycle) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    linkmond_test::IsolatedDirs dirs;
    linkmond_test::FakeAdapterOs os;
    os.table.adapter("eth0").ipv4("192.168.1.10");
    ASSERT_EQ(runInChild([&] {
                  linkmond_test::ScopedFakeClock clock;
                  std::vector<std::string> lines;
                  auto previous = platform::setLogObserver([&](int level, std::string_view, std::string_view text) {
                      if (level >= 3) lines.emplace_back(text);
                  });
                  ASSERT_NE(service::startNetworkService(true), nullptr);
                  ASSERT_TRUE(eventually([] { return service::networkAdapterCount() == 1; }));
                  EXPECT_EQ(service::networkServiceRunning(), 1);

                  const std::string record = dirs.runtimeDir() + "/networkData";
                  const std::string fresh = dirs.runtimeDir() + "/fresh";
                  std::FILE* f = std::fopen(fresh.c_str(), "wb");
                  ASSERT_NE(f, nullptr);
                  std::fwrite(std::string(216, '\0').data(), 1, 216, f);
                  std::fclose(f);
                  ASSERT_EQ(std::rename(fresh.c_str(), record.c_str()), 0);

                  clock->advance(3000ms);
                  EXPECT_TRUE(eventually([] { return service::networkServiceRunning() == 0; }))
                      << "the service goes on writing a record nobody new sees";
                  EXPECT_FALSE(GetNamedObjectWriter(SHARED_NET_INFO_NAME).held);
                  platform::setLogObserver(std::move(previous));
                  ASSERT_EQ(lines.size(), 1u);
                  EXPECT_NE(lines[0].find("no longer the one this service writes"), std::string::npos) << lines[0];
                  service::stopNetworkService();
              }),
              0);
}

}  // namespace
