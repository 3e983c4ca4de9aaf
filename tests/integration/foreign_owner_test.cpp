// Objects in the runtime directory that belong to another user are refused:
// never used, truncated or overwritten. Needs root to give files away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/log.h"
#include "state/shared_net_info.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/status_expect.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::factsOf;
using linkmond_test::runInChild;

constexpr uid_t kNobody = 65534;

// lchown changes the path itself, so a symbolic link would be given away rather than its target. A
// failed assertion returns from this helper only; the calling case goes on with the failure
// recorded.
void giveAway(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path; }

// The stream is a temporary, closed at the end of its statement, so the content is on file before
// the mode is set. The explicit 0600 makes the mode independent of the umask.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0600);
}

TEST(ForeignOwner, ObjectsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Case {
        const char* name;
        // Runs in the parent, before the facts are taken and the child is forked.
        std::function<void(const std::string& run)> prepare;
        const char* inLog;
        bool recordRefused;
        bool registryRefused;
        // Each entry is appended to the runtime directory's path, so "" is the directory itself.
        // Paths that prepare does not make are listed too, so that creating them would show as a
        // change.
        std::vector<std::string> watched;  // below the runtime directory
    };
    const Case cases[] = {
        {"runtime directory",
         [](const std::string& run) {
             mkdir(run.c_str(), 0700);
             // Written before the directory is given away and left with root as its owner, so in
             // this case the directory alone is foreign.
             writeFile(run + "/networkData", std::string(216, '\x5a'));
             giveAway(run);
         },
         "owned by uid 65534",
         true,
         true,
         {"", "/networkData", "/namedObjects.lock", "/tasks"}},
        {"record",
         [](const std::string& run) {
             mkdir(run.c_str(), 0700);
             writeFile(run + "/networkData", std::string(216, '\x5a'));
             giveAway(run + "/networkData");
         },
         "owned by uid 65534",
         true,
         false,
         {"/networkData"}},
        {"lock file, no record yet",
         [](const std::string& run) {
             mkdir(run.c_str(), 0700);
             writeFile(run + "/namedObjects.lock", "");
             giveAway(run + "/namedObjects.lock");
         },
         "namedObjects.lock",
         true,
         false,
         {"/namedObjects.lock", "/networkData"}},
        {"task registry",
         [](const std::string& run) {
             mkdir(run.c_str(), 0700);
             writeFile(run + "/tasks", std::string(64 + 4 * 65536, '\0'));
             giveAway(run + "/tasks");
         },
         "tasks",
         false,
         true,
         {"/tasks"}},
    };
    for (const auto& c : cases) {
        linkmond_test::TempDir root;
        const std::string run = root.path() + "/run";
        // Set before the fork, so the child inherits it.
        linkmond_test::ScopedEnv env("LINKMOND_RUNTIME_DIR", run.c_str());
        c.prepare(run);
        std::vector<linkmond_test::FileFacts> before;
        for (const auto& w : c.watched) before.push_back(factsOf(run + w));

        // A child for each case keeps what the library remembers about one directory out of the
        // next case. Its expectations reach the parent through the exit status, 0 when they all
        // held.
        EXPECT_EQ(runInChild([&] {
                      std::vector<std::string> lines;
                      auto previous =
                          platform::setLogObserver([&](int level, std::string_view module, std::string_view text) {
                              if (module != "NamedObject") return;
                              EXPECT_TRUE(level == 3 || level == 4) << text;
                              lines.emplace_back(text);
                          });
                      // Repeating the calls shows that a refusal is stable and is logged once:
                      // three rounds, with record and registry both refused in the first case,
                      // must still leave a single line.
                      for (int i = 0; i < 3; ++i) {
                          if (c.recordRefused) {
                              EXPECT_EQ(getSharedNetInfo(), nullptr);
                              linkmond_test::expectQueriesMatch(linkmond_test::expectedInitialRecord());
                          } else {
                              EXPECT_NE(getSharedNetInfo(), nullptr);
                          }
                          if (c.registryRefused) {
                              EXPECT_EQ(etlGetCurrentTaskId(), 0u);
                              EXPECT_EQ(etlIsValidTaskID(1u << 16), 0);
                          }
                      }
                      // The observer writes to the local vector by reference, so it is taken out
                      // before that vector goes away.
                      platform::setLogObserver(std::move(previous));
                      // A refused directory is one cause, however many objects
                      // in it were asked for.
                      ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0] + " / " + lines.back());
                      EXPECT_NE(lines[0].find(c.inLog), std::string::npos) << lines[0];
                  }),
                  0)
            << c.name;
        // Compared after the child has ended, so anything it did on its way out counts as well.
        for (std::size_t i = 0; i < c.watched.size(); ++i)
            EXPECT_EQ(factsOf(run + c.watched[i]), before[i]) << c.name << ": " << c.watched[i] << " changed";
    }
}

}  // namespace
