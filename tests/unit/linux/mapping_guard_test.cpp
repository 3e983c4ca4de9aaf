// A shared file mapping cut short under its reader: with the guard, a read of
// the lost page gives zeros instead of SIGBUS, the fault is counted, and the
// page maps the file again once the file has grown back; a fault in a
// mapping of any other file goes where it would have gone without the
// guard. Each case runs in a child of its own: the guard is a process-wide
// signal handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/mapping_guard.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::runInChild;

constexpr long kBytes = 216;

// The file, kBytes of fill, mapped shared for reading and writing.
volatile char* mapFile(const std::string& path, char fill) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    const std::string bytes(kBytes, fill);
    void* p = write(fd, bytes.data(), bytes.size()) == kBytes
                  ? mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile char*>(p);
}

TEST(MappingGuard, ACutShortRecordReadsAsZerosAndComesBackWhenItGrowsAgain) {
    linkmond_test::TempDir dir;
    const std::string path = dir.path() + "/networkData";
    EXPECT_EQ(runInChild([&] {
                  volatile char* record = mapFile(path, 'A');
                  ASSERT_NE(record, nullptr);
                  ASSERT_TRUE(platform::guardShrinkingMappings("networkData"));
                  ASSERT_EQ(truncate(path.c_str(), 0), 0);

                  EXPECT_EQ(record[0], 0) << "the lost page reads as zeros";
                  EXPECT_EQ(record[kBytes - 1], 0);
                  record[3] = 'x';  // the writer's store goes nowhere, and kills nobody
                  EXPECT_EQ(platform::shrunkMappingFaults(), 1u);
                  EXPECT_EQ(platform::reattachShrunkMappings(), 1) << "reattached to a file that is still empty";

                  // Its owner gives it its size back.
                  ASSERT_EQ(truncate(path.c_str(), kBytes), 0);
                  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                  ASSERT_GE(fd, 0);
                  ASSERT_EQ(pwrite(fd, "B", 1, 0), 1);
                  close(fd);
                  EXPECT_EQ(platform::reattachShrunkMappings(), 0);
                  EXPECT_EQ(record[0], 'B') << "the page does not show the file again";
                  record[1] = 'C';
                  char back[2] = {};
                  const int rd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  ASSERT_EQ(pread(rd, back, 2, 0), 2);
                  close(rd);
                  EXPECT_EQ(back[1], 'C') << "a store after reattaching does not reach the file";
              }),
              0);
}

TEST(MappingGuard, AFaultOutsideTheGuardedFilesGoesToTheHandlerBefore) {
    linkmond_test::TempDir dir;
    const std::string path = dir.path() + "/someoneElses";
    EXPECT_EQ(runInChild([&] {
                  // The program's own handler (or a sanitizer's), installed first.
                  struct sigaction own {};
                  own.sa_handler = [](int) { _exit(7); };
                  sigemptyset(&own.sa_mask);
                  if (sigaction(SIGBUS, &own, nullptr) != 0) _exit(2);
                  volatile char* other = mapFile(path, 'A');
                  if (other == nullptr || !platform::guardShrinkingMappings("networkData")) _exit(3);
                  if (truncate(path.c_str(), 0) != 0) _exit(4);
                  (void)other[0];
                  _exit(5);  // survived a fault the guard must not cover
              }),
              7);
}

}  // namespace
