// The shared record "networkData": creation, layout, the queries over it and
// what happens in a bad runtime directory. Every test body that opens the
// record runs in a child process of its own, forked from a process in which
// no earlier case ran, so that each one starts with no mapping and its own
// once-per-process log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/log.h"
#include "host/named_object.h"
#include "platform/sys_mac.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"
#include "tests/fakes/alloc_fault.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/status_expect.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::Child;
using linkmond_test::expectedInitialRecord;
using linkmond_test::expectQueriesMatch;
using linkmond_test::Pipe;
using linkmond_test::RecordFile;
using linkmond_test::runInChild;

class SharedRecord : public ::testing::Test {
protected:
    std::string recordPath() const { return dirs.runtimeDir() + "/networkData"; }
    linkmond_test::IsolatedDirs dirs;
};

// A directory that cannot be opened gives an empty list, since the iterator is handed an
// error_code. The names come in no fixed order, so callers count them or check them one by one.
std::vector<std::string> directoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    return names;
}

// Root's scope is the system instance, which every user reads; anyone
// else's is private. Only the owner ever writes.
TEST_F(SharedRecord, FirstOpenerCreatesAnInitialisedFileOnlyItsOwnerWrites) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    ASSERT_EQ(runInChild([&] {
                  SharedNetInfo* info = getSharedNetInfo();
                  ASSERT_NE(info, nullptr);
                  EXPECT_EQ(getSharedNetInfo(), info);

                  struct stat st {};
                  ASSERT_EQ(stat(dirs.runtimeDir().c_str(), &st), 0);
                  // The mask 07777 keeps the setuid, setgid and sticky bits beside the
                  // permissions, so a stray one of those fails the check too.
                  EXPECT_EQ(st.st_mode & 07777, geteuid() == 0 ? 0755u : 0700u);
                  // lstat looks at the entry itself. With stat, a symlink to a regular file would
                  // pass as a regular file.
                  ASSERT_EQ(lstat(recordPath().c_str(), &st), 0);
                  EXPECT_TRUE(S_ISREG(st.st_mode));
                  EXPECT_EQ(st.st_mode & 07777, geteuid() == 0 ? 0644u : 0600u);
                  // The last run of reserved bytes starts at 0xCC and is 12 long: 204 + 12 = 216.
                  EXPECT_EQ(st.st_size, 216);

                  RecordFile file(recordPath());
                  ASSERT_TRUE(file.ok());
                  const SharedNetInfo expected = expectedInitialRecord();
                  // Compares the file rather than info, reserved bytes included, which the queries
                  // do not show.
                  EXPECT_EQ(std::memcmp(file.data(), &expected, 216), 0);
                  expectQueriesMatch(expected);
              }),
              0);
}

// Known bytes written through a second mapping come back through the query
// of the field at that offset, unchanged in byte order.
TEST_F(SharedRecord, EachQueryReadsItsOffset) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    ASSERT_EQ(runInChild([&] {
                  ASSERT_NE(getSharedNetInfo(), nullptr);
                  RecordFile file(recordPath());
                  ASSERT_TRUE(file.ok());
                  std::uint8_t* raw = file.data();

                  // Copies the object as it lies in memory, so that numbers and addresses compare
                  // alike and a query that swapped bytes would be noticed.
                  auto bytesOf = [](const auto& v) {
                      std::vector<std::uint8_t> b(sizeof v);
                      std::memcpy(b.data(), &v, sizeof v);
                      return b;
                  };
                  struct Field {
                      const char* name;
                      std::size_t offset, width;
                      std::function<std::vector<std::uint8_t>()> read;
                  };
                  // The offsets are written out rather than taken from the struct, so a member
                  // that moves fails here. The IPv6 addresses lie end to end from 0x42, which is
                  // no multiple of 4: 0x42 + 16 = 0x52, and so on until 0x82 + 16 = 0x92.
                  const std::vector<Field> fields = {
                      {"networkErrorCode", 0x0C, 4, [&] { return bytesOf(state::netGetNetworkErrorCode()); }},
                      {"wanIPMode", 0x14, 4, [&] { return bytesOf(state::netGetWanIPMode()); }},
                      {"wanStaIpv4", 0x18, 4, [&] { return bytesOf(state::netGetWanSta_ipv4()); }},
                      {"wanTypeIpv4", 0x1C, 4, [&] { return bytesOf(state::netGetWanType_ipv4()); }},
                      {"localIpv4", 0x24, 4, [&] { return bytesOf(state::netGetLocalIP_ipv4()); }},
                      {"netmaskIpv4", 0x28, 4, [&] { return bytesOf(state::netGetWanNetmask_ipv4()); }},
                      {"gatewayIpv4", 0x2C, 4, [&] { return bytesOf(state::netGetWanGateway_ipv4()); }},
                      {"primaryDnsIpv4", 0x30, 4, [&] { return bytesOf(state::netGetWanPrimaryDNS_ipv4()); }},
                      {"secondaryDnsIpv4", 0x34, 4, [&] { return bytesOf(state::netGetWanSecondaryDNS_ipv4()); }},
                      {"wanStaIpv6", 0x38, 4, [&] { return bytesOf(state::netGetWanSta_ipv6()); }},
                      {"wanTypeIpv6", 0x3C, 4, [&] { return bytesOf(state::netGetWanType_ipv6()); }},
                      {"localIpv6", 0x42, 16, [&] { return bytesOf(state::netGetLocalIP_ipv6()); }},
                      {"netmaskIpv6", 0x52, 16, [&] { return bytesOf(state::netGetWanNetmask_ipv6()); }},
                      {"gatewayIpv6", 0x62, 16, [&] { return bytesOf(state::netGetWanGateway_ipv6()); }},
                      {"primaryDnsIpv6", 0x72, 16, [&] { return bytesOf(state::netGetWanPrimaryDNS_ipv6()); }},
                      {"secondaryDnsIpv6", 0x82, 16, [&] { return bytesOf(state::netGetWanSecondaryDNS_ipv6()); }},
                      {"vpnStatus", 0xC8, 4, [&] { return bytesOf(state::netGetVPNStatus()); }},
                      {"serviceTaskId", 0x00, 4, [&] { return bytesOf(state::serviceTaskId()); }},
                  };
                  // Runs on from field to field: networkErrorCode gets 11 12 13 14 in hex,
                  // wanIPMode 15 16 17 18. The widths add up to 132 bytes, so the last value is
                  // 0x94: no wrap-around, no zero and no value twice. A query that reads the wrong
                  // place or order cannot match by chance.
                  std::uint8_t next = 0x11;
                  for (const auto& f : fields) {
                      std::vector<std::uint8_t> pattern(f.width);
                      for (auto& b : pattern) b = next++;
                      std::memcpy(raw + f.offset, pattern.data(), f.width);
                      EXPECT_EQ(f.read(), pattern) << f.name;
                  }

                  // 192.168.1.10 is stored and returned as the bytes 192, 168, 1, 10.
                  const std::uint8_t addr[4] = {192, 168, 1, 10};
                  std::memcpy(raw + 0x24, addr, 4);
                  EXPECT_EQ(chInAddr(state::netGetLocalIP_ipv4()).toString(), "192.168.1.10");

                  struct Flag {
                      const char* name;
                      std::size_t offset;
                      std::function<bool()> read;
                  };
                  const Flag flags[] = {
                      {"cableConnected", 0x10, state::netIsCableConnected},
                      {"ipConflictIpv4", 0x20, state::netIsIPConflictting_ipv4},
                      {"ipConflictIpv6", 0x40, state::netIsIPConflictting_ipv6},
                      {"timeTrusted", 0xBC, state::timeIsTrusted},
                  };
                  for (const auto& f : flags) {
                      // 0x80 has its lowest bit clear, so a query that looked at bit 0 alone would
                      // answer false for it.
                      for (std::uint8_t v : {0x00, 0x01, 0x80}) {
                          raw[f.offset] = v;
                          EXPECT_EQ(f.read(), v != 0) << f.name << " byte " << int(v);
                      }
                  }

                  // No query wrote anything: the reserved bytes are still zero.
                  const std::pair<std::size_t, std::size_t> reserved[] = {{0x0A, 2},  {0x11, 3}, {0x21, 3}, {0x41, 1},
                                                                          {0x92, 42}, {0xBD, 3}, {0xCC, 12}};
                  // With the fields and flags, these runs cover the record except for 0x04 to 0x09
                  // and 0xC0 to 0xC7, which are not checked here. The run at 0x92 is 42 long and
                  // so ends at 0xBB, right before timeTrusted at 0xBC. A write that spilled from a
                  // field into one of these runs would show as well.
                  for (auto [off, len] : reserved)
                      for (std::size_t i = 0; i < len; ++i) EXPECT_EQ(raw[off + i], 0) << "reserved byte " << off + i;
              }),
              0);
}

TEST_F(SharedRecord, LaterOpenersSeeWhatTheFirstWrote) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    // The first process is gone before the second starts, so the values can only have come through
    // the file.
    ASSERT_EQ(runInChild([&] {
                  SharedNetInfo* info = getSharedNetInfo();
                  ASSERT_NE(info, nullptr);
                  chInAddr a(std::string("10.1.2.3"));
                  storeSharedField(info->localIpv4, a.toInAddr());
                  // The initial values are 1 here and 28800 for the zone offset, so 0 and -3600
                  // cannot be taken for a record that was initialised again.
                  storeSharedField(info->cableConnected, std::uint8_t{0});
                  storeSharedField(info->zoneOffsetSeconds, -3600);
              }),
              0);
    ASSERT_EQ(runInChild([&] {
                  ASSERT_NE(getSharedNetInfo(), nullptr);
                  SharedNetInfo expected = expectedInitialRecord();
                  expected.localIpv4 = chInAddr(std::string("10.1.2.3")).toInAddr();
                  expected.cableConnected = 0;
                  expected.zoneOffsetSeconds = -3600;
                  expectQueriesMatch(expected);
                  EXPECT_EQ(getSharedNetInfo()->zoneOffsetSeconds, -3600);
              }),
              0);
}

// Many processes released at the same moment: every one sees the initial
// values at once, and the record is initialised exactly once (a second
// initialisation would wipe the increments of those that came before it).
TEST_F(SharedRecord, ProcessesStartingTogetherShareOneInitialisation) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    constexpr int kRounds = 5;
    constexpr int kProcesses = 16;
    for (int round = 0; round < kRounds; ++round) {
        // A new directory for each round, made before the forks: the children must find no record
        // yet, or there would be nothing to race for.
        linkmond_test::IsolatedDirs roundDirs;
        Pipe start;
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < kProcesses; ++i)
            children.push_back(std::make_unique<Child>([&] {
                // Holds every child at the same line until the parent closes its end, so that they
                // reach the first open as close together as possible.
                start.waitForClose();
                SharedNetInfo* info = getSharedNetInfo();
                ASSERT_NE(info, nullptr);
                EXPECT_EQ(loadSharedField(info->zoneOffsetSeconds), 28800);
                EXPECT_EQ(loadSharedField(info->wanStaIpv4), 2);
                EXPECT_EQ(loadSharedField(info->cableConnected), 1);
                // The mapping is shared between processes, where a plain increment could lose
                // counts. The count starts from the initial 0.
                std::atomic_ref<std::int32_t>(info->networkErrorCode).fetch_add(1);
            }));
        start.closeWrite();
        for (auto& c : children) EXPECT_EQ(c->wait(), 0) << "round " << round;
        RecordFile file(roundDirs.runtimeDir() + "/networkData");
        ASSERT_TRUE(file.ok());
        std::int32_t count;
        std::memcpy(&count, file.data() + 0x0C, 4);
        // Had a second initialisation come after, say, three increments, they would be wiped and
        // 13 would be left.
        EXPECT_EQ(count, kProcesses) << "round " << round;
        EXPECT_EQ(directoryEntries(roundDirs.runtimeDir()).size(), 2u) << "only the record and the lock file";
    }
}

// The same race one level down: exactly one opener is told it created it.
TEST_F(SharedRecord, ExactlyOneOpenerIsTheCreator) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    Pipe start, created;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 16; ++i)
        children.push_back(std::make_unique<Child>([&] {
            start.waitForClose();
            auto& helper = uCSystemNamedObjectHelper::getInstance();
            // The lock spans the lookup and the creation, which is what lets only one process find
            // the record missing.
            helper.getMutex().Lock(-1);
            // Comes back nonzero for the opener that created the object. That one leaves the bytes
            // uninitialised here, as this test looks only at the answers.
            int flag = 0;
            void* p = helper.getNamedObjectManager().GetNamedObject("networkData", 216, &flag);
            helper.getMutex().Unlock();
            EXPECT_NE(p, nullptr);
            created.send(static_cast<std::uint64_t>(flag != 0));
        }));
    start.closeWrite();
    // Sixteen short answers fit in the pipe's buffer, so the children can end before any is read.
    for (auto& c : children) EXPECT_EQ(c->wait(), 0);
    // With the last write end closed, the loop below stops at end-of-file instead of waiting for
    // its time limit.
    created.closeWrite();
    std::uint64_t v = 0, creators = 0;
    int answers = 0;
    while (created.receive(&v, 1000)) {
        creators += v;
        ++answers;
    }
    EXPECT_EQ(answers, 16);
    EXPECT_EQ(creators, 1u);
}

// An opener that comes while the creator is still initialising waits for it
// and then sees the finished record, never the creator's half-done bytes.
TEST_F(SharedRecord, OpenerWaitsForTheCreatorToFinish) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    Pipe created, finish;
    Child creator([&] {
        auto& helper = uCSystemNamedObjectHelper::getInstance();
        helper.getMutex().Lock(-1);
        int flag = 0;
        auto* p = static_cast<SharedNetInfo*>(helper.getNamedObjectManager().GetNamedObject("networkData", 216, &flag));
        ASSERT_NE(p, nullptr);
        ASSERT_NE(flag, 0);
        // An opener let in too early would see these bytes, which differ from the initial record.
        std::memset(static_cast<void*>(p), 0xEE, 216);
        created.send(1);
        std::uint64_t v;
        ASSERT_TRUE(finish.receive(&v));
        // Still under the lock: releasing it first would let the opener map the record with the
        // 0xEE bytes in it.
        initSharedNetInfo(p);
        helper.getMutex().Unlock();
    });
    std::uint64_t v;
    // The opener starts only after this. Started earlier, it might take the lock first and create
    // the record itself.
    ASSERT_TRUE(created.receive(&v));
    Child opener([&] {
        SharedNetInfo* info = getSharedNetInfo();
        ASSERT_NE(info, nullptr);
        const SharedNetInfo expected = expectedInitialRecord();
        EXPECT_EQ(std::memcmp(info, &expected, 216), 0);
    });
    // Give the opener time to reach the lock. Should it be slower, the test
    // still passes, it just shows less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finish.send(1);
    EXPECT_EQ(creator.wait(), 0);
    EXPECT_EQ(opener.wait(), 0);
}

// A creator killed after creating the object but before it finished
// initialising it (still holding the mutex) leaves nothing that the next
// opener would take for an initialised record, and no dead lock.
TEST_F(SharedRecord, CreatorKilledHalfWayLeavesARecoverableState) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    EXPECT_EQ(runInChild([&] {
                  auto& helper = uCSystemNamedObjectHelper::getInstance();
                  helper.getMutex().Lock(-1);
                  int flag = 0;
                  auto* p = static_cast<std::uint8_t*>(
                      helper.getNamedObjectManager().GetNamedObject("networkData", 216, &flag));
                  // Ends with a status of its own, so that a failed setup is not mistaken for the
                  // kill expected below.
                  if (p == nullptr || flag == 0) _exit(3);
                  std::memset(p, 0xAB, 100);  // half an initialisation
                  // SIGKILL cannot be caught, so neither the unlock nor a destructor runs. The
                  // parent sees it as 128 + 9 = 137.
                  raise(SIGKILL);
              }),
              128 + SIGKILL);
    // The child had the object mapped and half written, yet its name must not exist: a later
    // opener could not tell such a record from a finished one by its size, which would be right.
    EXPECT_FALSE(linkmond_test::factsOf(recordPath()).exists);

    ASSERT_EQ(runInChild([&] {
                  ASSERT_NE(getSharedNetInfo(), nullptr);
                  RecordFile file(recordPath());
                  ASSERT_TRUE(file.ok());
                  const SharedNetInfo expected = expectedInitialRecord();
                  EXPECT_EQ(std::memcmp(file.data(), &expected, 216), 0);
              }),
              0);
    for (const auto& name : directoryEntries(dirs.runtimeDir()))
        EXPECT_TRUE(name == "networkData" || name == "namedObjects.lock") << "left over: " << name;
}

// A creator killed inside the creation itself leaves a temporary file of any
// size; the next opener removes it and creates the record afresh.
TEST_F(SharedRecord, LeftoverTemporaryFileIsReplaced) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    // Made by hand because the leftovers have to be there before the first opener. 0700 keeps it
    // from being refused.
    ASSERT_EQ(mkdir(dirs.runtimeDir().c_str(), 0700), 0);
    for (const char* leftover : {"networkData.tmp-1-0", "networkData.tmp-99999-7"}) {
        // The stream is closed at the end of the statement, so the bytes are in the file before
        // the fork. They are 7 long, not 216, and a leftover taken for the record would not give
        // the initial values.
        std::ofstream(dirs.runtimeDir() + "/" + leftover) << "garbage";
    }
    ASSERT_EQ(runInChild([&] {
                  ASSERT_NE(getSharedNetInfo(), nullptr);
                  expectQueriesMatch(expectedInitialRecord());
              }),
              0);
    for (const auto& name : directoryEntries(dirs.runtimeDir()))
        EXPECT_TRUE(name == "networkData" || name == "namedObjects.lock") << "left over: " << name;
}

TEST_F(SharedRecord, MacTextFollowsTheServiceTask) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    ASSERT_EQ(runInChild([&] {
                  SharedNetInfo* info = getSharedNetInfo();
                  ASSERT_NE(info, nullptr);
                  const unsigned char* sys = sysGetMAC();
                  // Six octets of two digits and the terminator: 6 * 2 + 1 = 13.
                  char expectedSys[13];
                  std::snprintf(expectedSys, sizeof expectedSys, "%02x%02x%02x%02x%02x%02x", sys[0], sys[1], sys[2],
                                sys[3], sys[4], sys[5]);

                  // No service task yet (0): this machine's address.
                  EXPECT_STREQ(state::netGetMACText(0), expectedSys);

                  // A live service task: the record's octets.
                  const std::uint8_t mac[6] = {0x0a, 0xff, 0x00, 0x01, 0x02, 0x10};
                  // The octets include 0x00 and 0x02, whose leading zeros must be kept for the
                  // text to have 12 digits.
                  std::memcpy(info->mac, mac, 6);
                  // The calling thread plays the service: its task is certain to be alive during
                  // the checks.
                  storeSharedField(info->serviceTaskId, etlGetCurrentTaskId());
                  const char* first = state::netGetMACText(0);
                  EXPECT_STREQ(first, "0aff00010210");
                  // Both calls return the same buffer, so first is checked before this one:
                  // afterwards it reads 0a:ff:00:01:02:10 as well.
                  const char* second = state::netGetMACText(':');
                  EXPECT_EQ(first, second);
                  EXPECT_STREQ(second, "0a:ff:00:01:02:10");
                  EXPECT_STREQ(state::netGetMACText('-'), "0a-ff-00-01-02-10");
                  // Octets written by another component show at the next call,
                  // with the same separator as the last one.
                  info->mac[5] = 0x11;
                  EXPECT_STREQ(state::netGetMACText('-'), "0a-ff-00-01-02-11");
                  info->mac[0] = 0x0b;
                  EXPECT_STREQ(state::netGetMACText('-'), "0b-ff-00-01-02-11");
                  // Every call writes the text: a caller that wrote into the
                  // returned buffer gets the address back, not its own bytes.
                  char* scribbled = const_cast<char*>(state::netGetMACText('-'));
                  // Four bytes take in the terminator, so the buffer now reads as just XYZ.
                  std::memcpy(scribbled, "XYZ", 4);
                  EXPECT_STREQ(state::netGetMACText('-'), "0b-ff-00-01-02-11");
                  // Every hex digit, both halves of an octet.
                  const std::uint8_t digits[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
                  std::memcpy(info->mac, digits, 6);
                  EXPECT_STREQ(state::netGetMACText(0), "0123456789ab");
                  const std::uint8_t rest[6] = {0xcd, 0xef, 0xfe, 0xdc, 0x90, 0x00};
                  std::memcpy(info->mac, rest, 6);
                  EXPECT_STREQ(state::netGetMACText('.'), "cd.ef.fe.dc.90.00");
                  EXPECT_TRUE(state::serviceTaskRunning());

                  // The service's task ended: this machine's address again.
                  std::uint32_t ended = 0;
                  // The join makes sure that the thread is gone before its id goes into the
                  // record, and that ended is written before it is read.
                  std::thread([&] { ended = etlGetCurrentTaskId(); }).join();
                  // An id of 0 would stand for no service at all and lead to the case checked
                  // first.
                  ASSERT_NE(ended, 0u);
                  storeSharedField(info->serviceTaskId, ended);
                  EXPECT_STREQ(state::netGetMACText(0), expectedSys);
                  EXPECT_FALSE(state::serviceTaskRunning());
              }),
              0);
}

// A runtime directory or record that must not be used: the queries answer
// with the initial values, one log line says why, nothing is changed.
TEST_F(SharedRecord, BadEnvironmentGivesTheFallbackAndOneLogLine) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    struct Case {
        const char* name;
        // Runs in the parent before the fork, so a variable it sets reaches the child too.
        std::function<void(const std::string& root)> prepare;  // root holds "run"
        const char* inLog;
    };
    const Case cases[] = {
        {"runtime directory cannot be created",
         [](const std::string& root) {
             // A regular file where a directory is needed stops mkdir even for root, whom
             // permissions would not stop.
             std::ofstream(root + "/blocker") << "x";
             setenv("LINKMOND_RUNTIME_DIR", (root + "/blocker/run").c_str(), 1);
         },
         "cannot create"},
        {"runtime directory is a symlink",
         [](const std::string& root) {
             // The target is a proper 0700 directory, so the link itself is the only ground for
             // refusing it.
             mkdir((root + "/real").c_str(), 0700);
             symlink((root + "/real").c_str(), (root + "/run").c_str());
         },
         "symlink"},
        {"a symlink on the runtime directory's way",
         [](const std::string& root) {
             mkdir((root + "/real").c_str(), 0700);
             symlink((root + "/real").c_str(), (root + "/link").c_str());
             // Here the last component is no link, only the one before it. Following it would
             // create real/run, which is why that path is watched below.
             setenv("LINKMOND_RUNTIME_DIR", (root + "/link/run").c_str(), 1);
         },
         "on its way is a symlink"},
        {"runtime directory writable by its group",
         [](const std::string& root) {
             mkdir((root + "/run").c_str(), 0700);
             // mkdir's mode is cut by the umask while chmod's is not, so the group's write bit is
             // certain to be set.
             chmod((root + "/run").c_str(), 0775);
         },
         "0775"},
        {"runtime directory writable by others",
         [](const std::string& root) {
             mkdir((root + "/run").c_str(), 0700);
             // 5 for the group and 7 for others: the group cannot write, so the refusal must come
             // from the others' bit.
             chmod((root + "/run").c_str(), 0757);
         },
         "0757"},
        {"record of the wrong size",
         [](const std::string& root) {
             mkdir((root + "/run").c_str(), 0700);
             std::ofstream(root + "/run/networkData") << std::string(100, 'Z');
         },
         "100 bytes"},
        {"record is a symlink",
         [](const std::string& root) {
             mkdir((root + "/run").c_str(), 0700);
             // Exactly a record's size, so that the size check cannot be what refuses it.
             std::ofstream(root + "/elsewhere") << std::string(216, 'Y');
             symlink((root + "/elsewhere").c_str(), (root + "/run/networkData").c_str());
         },
         "symlink"},
        {"record is a directory",
         [](const std::string& root) {
             mkdir((root + "/run").c_str(), 0700);
             mkdir((root + "/run/networkData").c_str(), 0700);
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        linkmond_test::TempDir root;
        linkmond_test::ScopedEnv env("LINKMOND_RUNTIME_DIR", (root.path() + "/run").c_str());
        c.prepare(root.path());
        // Paths that a case does not have are listed as well, since staying absent is part of
        // being unchanged: after link/run is refused, real/run must still not exist.
        const std::string watched[] = {root.path() + "/run", root.path() + "/run/networkData",
                                       root.path() + "/elsewhere", root.path() + "/blocker", root.path() + "/real/run"};
        std::vector<linkmond_test::FileFacts> before;
        for (const auto& w : watched) before.push_back(linkmond_test::factsOf(w));

        EXPECT_EQ(runInChild([&] {
                      std::vector<std::string> lines;
                      auto previous =
                          platform::setLogObserver([&](int level, std::string_view module, std::string_view text) {
                              if (module == "NamedObject") {
                                  EXPECT_TRUE(level == 3 || level == 4) << text;
                                  lines.emplace_back(text);
                              }
                          });
                      // Three passes, because the refusal has to repeat while its log line does
                      // not.
                      for (int i = 0; i < 3; ++i) {
                          EXPECT_EQ(getSharedNetInfo(), nullptr);
                          expectQueriesMatch(expectedInitialRecord());
                          (void)state::netGetMACText(':');
                      }
                      // Put back before the checks, since the observer holds a reference to lines,
                      // which ends with this child's body.
                      platform::setLogObserver(std::move(previous));
                      // ASSERT rather than EXPECT: with no line logged, lines[0] below would be
                      // out of range.
                      ASSERT_EQ(lines.size(), 1u);
                      EXPECT_NE(lines[0].find(c.inLog), std::string::npos) << lines[0];
                  }),
                  0)
            << c.name;
        // Compared in the parent after the child has ended, so whatever the child did on its way
        // out is included.
        for (std::size_t i = 0; i < std::size(watched); ++i)
            EXPECT_EQ(linkmond_test::factsOf(watched[i]), before[i]) << c.name << ": " << watched[i] << " changed";
    }
}

}  // namespace

// Memory running out anywhere while the record is being opened: the queries
// answer without throwing, the named-object mutex is not left held, and the
// record opens once memory is back.
TEST(SharedRecordOutOfMemory, QueriesNeverThrowAndTheMutexIsFreedAtEveryPoint) {
    EXPECT_GT(linkmond_test::runAtEveryAllocationFailure("record"), 0);
}
