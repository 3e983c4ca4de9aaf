// What another process sees: linkmondctl status and the exported queries of
// liblinkmond.so, over a record written through a mapping of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "host/named_object.h"
#include "keeper/keeper.h"
#include "platform/base.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/record_file.h"
#include "tests/fakes/test_env.h"

namespace {

// status exits 3 when no service runs, as here: it still shows the record.
constexpr int kNotRunning = 3;

struct Result {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

Result run(const std::string& args) {
    Result r;
    const std::string cmd = std::string(LINKMOND_TOOLS_DIR) + "/linkmondctl " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool contains(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

class StatusTool : public ::testing::Test {
protected:
    // The runtime directory a service (or any other user of the record) would
    // have made: the commands that only read make none.
    StatusTool() { mkdir(dirs.runtimeDir().c_str(), 0700); }
    linkmond_test::IsolatedDirs dirs;
};

TEST_F(StatusTool, PrintsEveryFieldForPeopleAndScripts) {
    Result first = run("status");
    ASSERT_EQ(first.exitCode, kNotRunning) << first.output;
    EXPECT_TRUE(contains(first.output, "Cable connected +yes")) << first.output;
    EXPECT_TRUE(contains(first.output, "WAN state IPv4 +2")) << first.output;
    EXPECT_TRUE(contains(first.output, "Service running +no")) << first.output;

    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    ASSERT_EQ(record.size(), 216u);
    const unsigned char local[4] = {192, 168, 1, 10};
    std::memcpy(record.data() + 0x24, local, 4);
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(record.data() + 0x72, v6, 16);
    const std::int32_t vpn = -7;
    std::memcpy(record.data() + 0xC8, &vpn, 4);
    record.data()[0x10] = 0;
    record.data()[0xBC] = 1;

    Result text = run("--runtime-dir " + dirs.runtimeDir() + " status");
    ASSERT_EQ(text.exitCode, kNotRunning) << text.output;
    EXPECT_TRUE(contains(text.output, "Local IPv4 +192\\.168\\.1\\.10\n")) << text.output;
    EXPECT_TRUE(contains(text.output, "Primary DNS IPv6 +2001:db8::1\n")) << text.output;
    EXPECT_TRUE(contains(text.output, "VPN status +-7\n")) << text.output;
    EXPECT_TRUE(contains(text.output, "Cable connected +no\n")) << text.output;
    EXPECT_TRUE(contains(text.output, "Time trusted +yes\n")) << text.output;
    EXPECT_TRUE(contains(text.output, "MAC +([0-9a-f]{2}:){5}[0-9a-f]{2}\n")) << text.output;

    Result json = run("status --json");
    ASSERT_EQ(json.exitCode, kNotRunning) << json.output;
    EXPECT_TRUE(contains(json.output, "\"localIpv4\": ?\"192\\.168\\.1\\.10\"")) << json.output;
    EXPECT_TRUE(contains(json.output, "\"primaryDnsIpv6\": ?\"2001:db8::1\"")) << json.output;
    EXPECT_TRUE(contains(json.output, "\"vpnStatus\": ?-7")) << json.output;
    EXPECT_TRUE(contains(json.output, "\"cableConnected\": ?false")) << json.output;
    EXPECT_TRUE(contains(json.output, "\"wanStaIpv4\": ?2")) << json.output;
    EXPECT_TRUE(contains(json.output, "\"serviceRunning\": ?false")) << json.output;
}

// A value no one wrote and no one keeps is marked as such; the JSON keys
// and values stay, and "unmaintained" names those fields.
TEST_F(StatusTool, MarksTheFieldsNoOneKeeps) {
    // No service runs here: status shows the record and exits 3.
    ASSERT_EQ(run("status").exitCode, kNotRunning);
    auto unmaintained = [] {
        const Result r = run("status --json");
        EXPECT_EQ(r.exitCode, kNotRunning) << r.output;
        const auto j = nlohmann::json::parse(r.output, nullptr, false);
        std::set<std::string> keys;
        if (!j.is_object() || !j.contains("unmaintained")) return keys;
        for (const auto& k : j["unmaintained"]) keys.insert(k.get<std::string>());
        return keys;
    };
    std::set<std::string> keys = unmaintained();
    for (const char* k : {"netmaskIpv4", "gatewayIpv6", "timeTrusted", "zoneOffsetSeconds", "vpnStatus",
                          "extraOffsetSeconds", "wanTypeIpv4"})
        EXPECT_EQ(keys.count(k), 1u) << k;
    for (const char* k : {"localIpv4", "cableConnected", "wanStaIpv4", "mac"})
        EXPECT_EQ(keys.count(k), 0u) << k << ": the service's, or the machine's own MAC with no service";
    EXPECT_TRUE(contains(run("status").output, "Netmask IPv4 +0\\.0\\.0\\.0  \\(no one keeps this field\\)\n"));

    // Someone wrote it: a value of a component of its own, shown as it is.
    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    const unsigned char mask[4] = {255, 255, 0, 0};
    std::memcpy(record.data() + 0x28, mask, 4);
    keys = unmaintained();
    EXPECT_EQ(keys.count("netmaskIpv4"), 0u);
    EXPECT_TRUE(contains(run("status").output, "Netmask IPv4 +255\\.255\\.0\\.0\n"));

    // A keeper runs: its fields are kept, whatever their value; the codes
    // stay no one's.
    chNamedObjectWriter keeperClaim;
    std::string why;
    ASSERT_TRUE(keeperClaim.Claim(keeper::KEEPER_CLAIM_NAME, 0, &why)) << why;
    keys = unmaintained();
    EXPECT_EQ(keys.count("gatewayIpv6"), 0u);
    EXPECT_EQ(keys.count("zoneOffsetSeconds"), 0u);
    EXPECT_EQ(keys.count("vpnStatus"), 1u);
}

// Local time is the system time plus the record's two offsets, in both forms.
TEST_F(StatusTool, ShowsLocalTimeFromTheRecordsOffsets) {
    ASSERT_EQ(run("status").exitCode, kNotRunning);
    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    const std::int32_t extra = -655;  // with the zone: 12345 s, no whole hour
    const std::int32_t zone = 13000;
    std::memcpy(record.data() + 0xC0, &extra, 4);
    std::memcpy(record.data() + 0xC4, &zone, 4);
    const std::int64_t shiftUs = 12345LL * 1000000;

    for (const bool json : {false, true}) {
        const chTime before = chTime::getSystemTime();
        Result r = run(json ? "status --json" : "status");
        const chTime after = chTime::getSystemTime();
        ASSERT_EQ(r.exitCode, kNotRunning) << r.output;
        std::smatch m;
        const std::regex pattern(json ? "\"localTime\": ?\"([^\"]+)\"" : "Local time +([^\n]+)\n");
        ASSERT_TRUE(std::regex_search(r.output, m, pattern)) << r.output;
        chTime shown;
        ASSERT_TRUE(chTime::parse(m[1].str(), &shown)) << m[1].str();
        // The text has milliseconds: allow the one truncated.
        EXPECT_GE(shown.microseconds(), before.microseconds() + shiftUs - 1000) << m[1].str();
        EXPECT_LE(shown.microseconds(), after.microseconds() + shiftUs) << m[1].str();
        // The two offsets themselves, each from its own field.
        EXPECT_TRUE(contains(r.output, json ? "\"extraOffsetSeconds\": ?-655" : "Extra time offset \\(s\\) +-655\n"))
            << r.output;
        EXPECT_TRUE(contains(r.output, json ? "\"zoneOffsetSeconds\": ?13000" : "Zone time offset \\(s\\) +13000\n"))
            << r.output;
    }
}

TEST_F(StatusTool, UnusableRuntimeDirectoryFails) {
    linkmond_test::TempDir other;
    const std::string file = other.write("plain", "x");
    Result r = run("--runtime-dir " + file + "/run status");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "runtime directory .*plain/run")) << r.output;

    // A record of the wrong size: refused and left alone.
    linkmond_test::TempDir bad;
    const std::string run_dir = bad.path() + "/run";
    ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
    bad.write("run/networkData", "short");
    Result r2 = run("--runtime-dir " + run_dir + " status --json");
    EXPECT_EQ(r2.exitCode, 1) << r2.output;
    EXPECT_TRUE(contains(r2.output, "cannot open the shared record [^\n]*/networkData: [^\n]*has 5 bytes, not 216"))
        << r2.output;
    Result r3 = run("--runtime-dir " + run_dir + " watch --status");
    EXPECT_EQ(r3.exitCode, 1) << r3.output;
    EXPECT_TRUE(contains(r3.output, "cannot open the shared record in [^\n]*: [^\n]*has 5 bytes, not 216"))
        << r3.output;
    EXPECT_EQ(linkmond_test::factsOf(run_dir + "/networkData").content, "short");
}

// Commands that only read create no state: on a runtime directory that does
// not exist they say so and fail (adapters, whose table needs no record,
// shows it without one), and time fails like status when the record cannot
// be used.
TEST_F(StatusTool, ReadingCommandsNeedAnExistingUsableRecord) {
    linkmond_test::TempDir other;
    const std::string absent = other.path() + "/run";
    for (const char* command : {"status", "status --json", "time"}) {
        Result r = run("--runtime-dir " + absent + " " + command);
        EXPECT_EQ(r.exitCode, 1) << command << ": " << r.output;
        EXPECT_TRUE(contains(r.output, "runtime directory .*/run does not exist")) << command << ": " << r.output;
        EXPECT_FALSE(linkmond_test::factsOf(absent).exists) << command << " created the runtime directory";
    }
    struct NoRecord {
        const char* command;
        const char* says;
    };
    for (const NoRecord& c : {NoRecord{"adapters", "^Record: \\(cannot be used\\), local IPv4 0\\.0\\.0\\.0\n"},
                              NoRecord{"adapters --json", "\"record\": ?null"}}) {
        Result r = run("--runtime-dir " + absent + " " + c.command);
        EXPECT_EQ(r.exitCode, 0) << c.command << ": " << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << c.command << ": " << r.output;
        EXPECT_FALSE(linkmond_test::factsOf(absent).exists) << c.command << " created the runtime directory";
    }
    ASSERT_EQ(mkdir(absent.c_str(), 0700), 0);
    other.write("run/networkData", "short");
    Result r = run("--runtime-dir " + absent + " time");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "cannot open the shared record")) << r.output;
}

// A host that loads the library reads the record another process wrote.
TEST_F(StatusTool, ExportedQueriesOfTheLibraryReadTheSameRecord) {
    ASSERT_EQ(run("status").exitCode, kNotRunning);
    linkmond_test::RecordFile record(dirs.runtimeDir() + "/networkData");
    ASSERT_TRUE(record.ok());
    const unsigned char dns[4] = {10, 0, 0, 53};
    std::memcpy(record.data() + 0x30, dns, 4);
    const std::int32_t mode = 3;
    std::memcpy(record.data() + 0x14, &mode, 4);

    EXPECT_EQ(linkmond_test::runInChild([] {
                  void* lib = dlopen(LINKMOND_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
                  ASSERT_NE(lib, nullptr) << dlerror();
                  auto dnsQuery = reinterpret_cast<in_addr (*)()>(dlsym(lib, "netGetWanPrimaryDNS_ipv4"));
                  auto modeQuery = reinterpret_cast<int (*)()>(dlsym(lib, "netGetWanIPMode"));
                  auto macQuery = reinterpret_cast<const char* (*)(char)>(dlsym(lib, "netGetMACText"));
                  ASSERT_TRUE(dnsQuery && modeQuery && macQuery);
                  in_addr a = dnsQuery();
                  const auto* b = reinterpret_cast<const unsigned char*>(&a);
                  EXPECT_EQ(b[0], 10);
                  EXPECT_EQ(b[1], 0);
                  EXPECT_EQ(b[2], 0);
                  EXPECT_EQ(b[3], 53);
                  EXPECT_EQ(modeQuery(), 3);
                  EXPECT_EQ(std::strlen(macQuery(':')), 17u);
              }),
              0);
}

// A runtime directory's name is anyone's text: the person reading the output
// sees it escaped, never a second line or a terminal escape.
TEST_F(StatusTool, TextOutputEscapesThePath) {
    linkmond_test::TempDir root;
    const std::string dir = root.path() + "/run\nService running      yes\x1b[2J";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    linkmond_test::ScopedEnv env("LINKMOND_RUNTIME_DIR", dir.c_str());
    const Result r = run("status");
    ASSERT_EQ(r.exitCode, kNotRunning) << r.output;
    EXPECT_NE(r.output.find("/run\\nService running      yes\\x1b[2J/networkData\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_FALSE(contains(r.output, "\nService running +yes")) << r.output;
}

}  // namespace
