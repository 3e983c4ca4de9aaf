/*
 * Makes real changes in temporary directories and asks a FileWatch after each one whether it
 * noticed. A watch is registered first, the change is made next and read() is called last; what
 * was written before the registration is not reported. Each read() answers for the time since the
 * previous one and returns at once when nothing is pending, so the steps of a test depend on their
 * order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/linux/file_watch.h"
#include "tests/fakes/test_env.h"

namespace {

using platform::linux_watch::FileWatch;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file is seen through its directory, by its name only; a file replaced by
// a rename counts as a change of it.
TEST(FileWatch, SeesItsNamesAndOnlyThose) {
    linkmond_test::TempDir dir;
    const std::string watched = dir.path() + "/resolv.conf";
    writeFile(watched, "nameserver 10.0.0.1\n");
    FileWatch watch;
    ASSERT_TRUE(watch.valid());
    ASSERT_TRUE(watch.watchFile(watched));

    writeFile(dir.path() + "/other", "x");
    EXPECT_FALSE(watch.read().changed) << "a name nobody watches";

    // The text is written under a name that is not watched, and only the rename brings it to the
    // watched one, so the change seen below comes from the rename.
    writeFile(dir.path() + "/resolv.conf.new", "nameserver 10.0.0.2\n");
    ASSERT_EQ(std::rename((dir.path() + "/resolv.conf.new").c_str(), watched.c_str()), 0);
    EXPECT_TRUE(watch.read().changed) << "replaced by a rename";
    EXPECT_FALSE(watch.read().changed) << "each change is seen once";

    writeFile(watched, "nameserver 10.0.0.3\n");
    EXPECT_TRUE(watch.read().changed) << "written in place";
    ASSERT_EQ(unlink(watched.c_str()), 0);
    EXPECT_TRUE(watch.read().changed) << "removed";
}

// A link is followed to its target's directory, where the writes happen.
TEST(FileWatch, FollowsALinkToItsTarget) {
    // One directory holds only the link and the other the real file. The write below touches
    // nothing in the first, so a watch placed there alone would miss it.
    linkmond_test::TempDir etc;
    linkmond_test::TempDir run;
    const std::string target = run.path() + "/resolv.conf";
    writeFile(target, "nameserver 10.0.0.1\n");
    ASSERT_EQ(symlink(target.c_str(), (etc.path() + "/resolv.conf").c_str()), 0);
    FileWatch watch;
    ASSERT_TRUE(watch.watchFile(etc.path() + "/resolv.conf"));
    writeFile(target, "nameserver 10.0.0.2\n");
    EXPECT_TRUE(watch.read().changed);
}

TEST(FileWatch, AWholeDirectoryAndWhatCannotBeWatched) {
    linkmond_test::TempDir dir;
    FileWatch watch;
    // An empty name stands for every name in the directory, where watchFile would pick out a
    // single one.
    ASSERT_TRUE(watch.watchName(dir.path(), ""));
    writeFile(dir.path() + "/2", "x");
    EXPECT_TRUE(watch.read().changed) << "every name counts";

    EXPECT_FALSE(watch.watchName(dir.path() + "/absent", ""));
    EXPECT_FALSE(watch.watchFile(dir.path() + "/absent/resolv.conf"));
    EXPECT_FALSE(watch.watchFile(""));
    // The earlier read() took the first write, so this change must come from the second. It also
    // shows that the three refused watches left the working one in place.
    writeFile(dir.path() + "/2", "y");
    const FileWatch::Seen seen = watch.read();
    EXPECT_TRUE(seen.changed);
    EXPECT_FALSE(seen.overflowed);
}

}  // namespace
