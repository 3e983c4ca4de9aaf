// A kernel thread id that is reused must not make an ended task look alive.
// The reuse is forced inside a PID namespace of the test's own, where the
// next id is set through /proc/sys/kernel/ns_last_pid.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::Child;
using linkmond_test::Pipe;
using linkmond_test::runInChild;

// Each case runs in a child process that unshares its PID namespace and then starts a further
// child as pid 1 there, which calls reuseOnce. That function takes a task id from a first owner,
// lets the owner end, steers the kernel into giving the same number to a second owner, and asks
// etlIsValidTaskID about both ids. Ids come back from processes over a pipe, and a second pipe
// keeps the second owner alive until the checks are done.
pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The next process or thread created in this PID namespace gets id.
bool setNextPid(pid_t id) {
    std::ofstream f("/proc/sys/kernel/ns_last_pid");
    // The kernel continues from the last number it gave out, so for id 5 this writes 4. The number
    // must be free by then, or the kernel skips it.
    f << (id - 1);
    // Without the flush the write could wait for the destructor, after the result is already
    // computed, and a refusal would go unnoticed.
    f.flush();
    return static_cast<bool>(f);
}

enum class Ending { ProcessExits, ProcessKilled, ThreadEnds };

struct Task {
    std::uint64_t id = 0;
    std::uint64_t kernelId = 0;
};

// Runs as pid 1 of the new namespace.
void reuseOnce(Ending ending) {
    Task first;
    if (ending == Ending::ThreadEnds) {
        std::thread([&] {
            first.id = etlGetCurrentTaskId();
            first.kernelId = static_cast<std::uint64_t>(currentTid());
        }).join();
    } else {
        Pipe report;
        Child owner([&] {
            report.send(etlGetCurrentTaskId());
            report.send(static_cast<std::uint64_t>(getpid()));
            // Stays alive so that the signal ends it, not a normal return.
            if (ending == Ending::ProcessKilled) pause();
        });
        ASSERT_TRUE(report.receive(&first.id));
        ASSERT_TRUE(report.receive(&first.kernelId));
        if (ending == Ending::ProcessKilled) owner.kill(SIGKILL);
        // Reaping matters: a zombie keeps its pid, which then could not be given out again.
        owner.wait();
    }
    // Zero is also the initial value, so this rules out an id that was never filled in.
    ASSERT_NE(first.id, 0u);
    EXPECT_EQ(etlIsValidTaskID(static_cast<std::uint32_t>(first.id)), 0);

    // Nothing may create a process or thread between this call and the second owner, since it
    // would take the number.
    ASSERT_TRUE(setNextPid(static_cast<pid_t>(first.kernelId))) << std::strerror(errno);
    Pipe report, hold;
    Task second;
    std::thread secondThread;
    std::unique_ptr<Child> secondProcess;
    if (ending == Ending::ThreadEnds) {
        secondThread = std::thread([&] {
            report.send(etlGetCurrentTaskId());
            report.send(static_cast<std::uint64_t>(currentTid()));
            std::uint64_t v;
            // Blocks until the checks below are over, because the second id has to belong to a
            // living task while it is tested.
            hold.receive(&v);
        });
    } else {
        secondProcess = std::make_unique<Child>([&] {
            report.send(etlGetCurrentTaskId());
            report.send(static_cast<std::uint64_t>(getpid()));
            std::uint64_t v;
            hold.receive(&v);
        });
    }
    ASSERT_TRUE(report.receive(&second.id));
    ASSERT_TRUE(report.receive(&second.kernelId));
    EXPECT_EQ(second.kernelId, first.kernelId) << "the kernel id was not reused; the test proves nothing";
    EXPECT_NE(etlIsValidTaskID(static_cast<std::uint32_t>(second.id)), 0);
    EXPECT_EQ(etlIsValidTaskID(static_cast<std::uint32_t>(first.id)), 0);
    EXPECT_NE(second.id, first.id);
    // Must come before the join and the wait, which would otherwise block on an owner still
    // waiting for this value.
    hold.send(1);
    if (secondThread.joinable()) secondThread.join();
    if (secondProcess) {
        EXPECT_EQ(secondProcess->wait(), 0);
    }
}

TEST(TaskIdReuse, ReusedKernelIdNeverRevivesAnEndedTask) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a PID namespace and sets its ns_last_pid";
    linkmond_test::IsolatedDirs dirs;
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {
        {"process exits", Ending::ProcessExits},
        {"process killed", Ending::ProcessKilled},
        {"thread ends", Ending::ThreadEnds},
    };
    for (const auto& c : cases) {
        const int rc = runInChild([&] {
            // unshare moves only later children into the new namespace, not the caller, hence the
            // extra Child below. Exit code 77 tells the parent to skip.
            if (unshare(CLONE_NEWPID) != 0) _exit(77);
            Child init([&] {
                ASSERT_EQ(getpid(), 1);
                reuseOnce(c.ending);
            });
            _exit(init.wait());
        });
        if (rc == 77) GTEST_SKIP() << "cannot create a PID namespace here";
        EXPECT_EQ(rc, 0) << c.name;
    }
}

}  // namespace
