// linkmond-keeper: the field keeper, a program of its own beside the
// service. It opens the record as any other component does and keeps the
// fields the service does not write (keeper/keeper.h). linkmond runs it as
// its child (--supervised); alone it runs beside a host that runs the
// service itself, until SIGINT or SIGTERM (on Windows Ctrl-C, Ctrl-Break or
// closing the console).
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "host/runtime.h"
#include "keeper/keeper.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mapping_guard.h"
#include "platform/report.h"
#include "platform/strings.h"
#include "state/shared_net_info.h"
#include "tools/command_line.h"
#include "tools/common/tool_os.h"

namespace {

constexpr const char* kModule = "linkmond";

// Alone, a failure is said on stderr; supervised, also to the daemon, which
// logs it as its own decision.
struct Outcome {
    bool supervised = false;
    int fail(const std::string& why) const {
        if (supervised) {
            std::printf("not started: %s\n", chEscapeText(why).c_str());
            std::fflush(stdout);
        }
        std::fprintf(stderr, "linkmond-keeper: %s\n", tools::screenText(why).c_str());
        return 1;
    }
};

std::string recordPath() { return platform::runtimeObjectName(SHARED_NET_INFO_NAME); }

// The stop request the stdin watch may still reach, until main lets go of it.
std::mutex g_stopMutex;
tools::StopRequest* g_stop = nullptr;  // guarded by g_stopMutex

std::atomic<bool> g_stdinClosed{false};

void watchStdin() {
    while (std::fgetc(stdin) != EOF) {}
    g_stdinClosed = true;
    std::lock_guard<std::mutex> lock(g_stopMutex);
    if (g_stop != nullptr) g_stop->cancel();
}

}  // namespace

int main(int argc, char** argv) {
    platform::setReportSink(
        [](int level, const char* component, const char* text) { SpdLog_ModuleTrace(level, component, "%s", text); });
    CLI::App app{"Keeps the record's fields that the Linkmond service does not write, beside a running service."};
    app.set_version_flag("-V,--version", "linkmond-keeper " LINKMOND_VERSION);
    app.footer(tools::exitCodeTable(false));
    std::string runtimeDir;
    std::string configDir;
    Outcome outcome;
    app.add_option("--runtime-dir", runtimeDir,
                   "Runtime directory (default: LINKMOND_RUNTIME_DIR, else the standard one)")
        ->check(tools::notEmptyPath());
    app.add_option("--config-dir", configDir,
                   "Configuration directory holding system.ini (default: LINKMOND_CONFIG_DIR, else the standard one)");
    // linkmond's own way of running it: says on stdout whether it started,
    // and ends when stdin closes (the daemon ended it, or ended itself).
    app.add_flag("--supervised", outcome.supervised, "Run as linkmond's child (set by linkmond)")->group("");
    // Only the second half: linkmond --keeper-only on Windows, where no
    // signal reaches a program that runs in its place.
    bool stdinLifeline = false;
    app.add_flag("--stdin-lifeline", stdinLifeline, "End when stdin closes (set by linkmond)")->group("");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return tools::exitForParseError(app, e, "linkmond-keeper");
    }
    if (const char* file = std::getenv("LINKMOND_LOG_FILE"); file != nullptr && *file != '\0') {
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            return outcome.fail(std::string("log file ") + file + ": the folder " + folder.string() +
                                " does not exist");
    }
    if (!runtimeDir.empty()) tools::setEnvironment("LINKMOND_RUNTIME_DIR", runtimeDir);
    if (!configDir.empty()) tools::setEnvironment("LINKMOND_CONFIG_DIR", configDir);
    if (std::string why; !platform::ensureRuntimeDirectory(&why)) return outcome.fail(why);

    // Before any thread exists: see StopRequest.
    tools::StopRequest stop;
    // The record's owner can truncate it under us: a read of ours would die
    // of SIGBUS before the service makes it whole again.
    if (std::string why; !platform::guardShrinkingMappings(SHARED_NET_INFO_NAME, &why))
        return outcome.fail("cannot guard the record's mapping: " + why);

    // As for the service: a keeper whose record is gone ends, so that a
    // supervisor starts it afresh on the new one.
    std::atomic<bool> lost{false};
    keeper::Keeper::Options options;
    options.recordLost = [&stop, &lost] {
        lost = true;
        stop.cancel();
    };
    keeper::Keeper k(keeper::makeOsNetworkSource(), keeper::makeOsEventSource(), options);
    if (std::string why; !k.start(&why)) return outcome.fail(why);
    if (outcome.supervised) {
        std::printf("started\n");
        std::fflush(stdout);
    } else {
        SpdLog_ModuleTrace(2, kModule, "keeper started alone, runtime directory %s",
                           tools::screenText(platform::runtimeDirectory()).c_str());
    }
    if (outcome.supervised || stdinLifeline) {
        // The daemon closes our stdin to stop us, and so does its end. The
        // thread stays blocked in its read until the process ends.
        {
            std::lock_guard<std::mutex> lock(g_stopMutex);
            g_stop = &stop;
        }
        std::thread(watchStdin).detach();
    }
    const std::string reason = stop.wait();
    {
        std::lock_guard<std::mutex> lock(g_stopMutex);
        g_stop = nullptr;
    }
    k.stop();
    if (lost) {
        std::fprintf(stderr, "linkmond-keeper: %s\n",
                     tools::screenText("the keeper's record " + recordPath() +
                                       " is no longer the one its name reaches (the runtime directory was removed "
                                       "or the record replaced)")
                         .c_str());
        return 1;
    }
    if (!outcome.supervised)
        SpdLog_ModuleTrace(2, kModule, "%s: stopping the keeper", g_stdinClosed ? "stdin closed" : reason.c_str());
    return 0;
}
