// The metrics file in the runtime directory: replaced whole, and checked by
// a reader before it is believed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/metrics.h"
#include "tests/fakes/test_env.h"

namespace {

using service::ServiceMetrics;

TEST(Metrics, FileIsReplacedWholeAndCheckedBeforeUse) {
    linkmond_test::IsolatedDirs dirs;
    service::countMetric(service::MetricEvent::Cycle);
    std::string why;
    ASSERT_TRUE(service::writeMetricsFile(&why)) << why;
    service::countMetric(service::MetricEvent::Cycle);
    ASSERT_TRUE(service::writeMetricsFile(&why)) << why;
    ServiceMetrics read;
    ASSERT_TRUE(service::readMetricsFile(&read, &why)) << why;
    EXPECT_EQ(read.cycles, service::currentMetrics().cycles);
    const std::string file = dirs.runtimeDir() + "/metrics";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, geteuid() == 0 ? 0644u : 0600u) << "readable by all in root's scope only";

    // A symlink, a FIFO (which must not block the reader), an oversized and
    // a malformed file are all refused with a reason.
    const struct {
        const char* name;
        void (*make)(const std::string& path);
        const char* says;
    } cases[] = {
        {"symlink", [](const std::string& p) { ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0); }, "cannot be opened"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"oversized",
         [](const std::string& p) {
             FILE* f = fopen(p.c_str(), "w");
             ASSERT_NE(f, nullptr);
             const std::string big(10000, 'x');
             fputs(big.c_str(), f);
             fclose(f);
         },
         "larger than"},
        {"malformed",
         [](const std::string& p) {
             FILE* f = fopen(p.c_str(), "w");
             ASSERT_NE(f, nullptr);
             fputs("cycles lots\n", f);
             fclose(f);
         },
         "not a metrics file"},
    };
    for (const auto& c : cases) {
        unlink(file.c_str());
        c.make(file);
        std::string reason;
        EXPECT_FALSE(service::readMetricsFile(&read, &reason)) << c.name;
        EXPECT_NE(reason.find(c.says), std::string::npos) << c.name << ": " << reason;
    }

    // A file someone else owns is never believed (needs root to make one).
    if (geteuid() == 0) {
        unlink(file.c_str());
        ASSERT_TRUE(service::writeMetricsFile(&why)) << why;
        ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
        std::string reason;
        EXPECT_FALSE(service::readMetricsFile(&read, &reason));
        EXPECT_NE(reason.find("owned by uid 4242"), std::string::npos) << reason;
    }
}

}  // namespace
