// linkmond: the host process of the Linkmond service. It loads the library as
// any host would, starts the service, logs what "networkGroup" hears, and
// stops the service when asked to (SIGINT or SIGTERM; on Windows Ctrl-C,
// Ctrl-Break or closing the console). SIGHUP reopens the log and reads the
// settings again. Under systemd the service reports readiness after its first
// cycle, its current adapter and a keep-alive per cycle.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mapping_guard.h"
#include "host/named_object.h"
#include "host/runtime.h"
#include "platform/service_manager.h"
#include "host/thread.h"
#include "host/thread_group.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/report.h"
#include "platform/strings.h"
// Names and numbers only, and the metrics file's reader: the module itself is
// reached through its exports (service_library.h; its public header,
// included after these, defines the same message numbers as macros).
#include "keeper/fields.h"
#include "service/messages.h"
#include "service/metrics.h"
#include "state/shared_net_info.h"
#include "tools/command_line.h"
#include "tools/common/keeper_setting.h"
#include "tools/common/prometheus.h"
#include "tools/common/tool_os.h"
#include "tools/linkmond/child_process.h"
#include "tools/linkmond/group_log.h"
#include "tools/linkmond/keeper_supervisor.h"
#include "tools/linkmond/service_library.h"

namespace {

constexpr const char* kModule = "linkmond";

int fail(const std::string& why) {
    std::fprintf(stderr, "linkmond: %s\n", tools::screenText(why).c_str());
    return 1;
}

// "" when the service can read its configuration from path, else why not. A
// directory named by the user must be there; the default one may be absent
// (nothing configured), but not unreadable.
std::string configDirectoryProblem(const std::string& path, bool named) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return named ? "configuration directory " + path + " does not exist" : "";
    if (ec) return "configuration directory " + path + " cannot be read: " + ec.message();
    if (!std::filesystem::is_directory(status)) return "configuration directory " + path + " is not a directory";
    // Listing it is what needs read access; reading system.ini needs search
    // access as well, which a readable directory almost always has.
    std::filesystem::directory_iterator listing(path, ec);
    if (ec) return "configuration directory " + path + " cannot be read: " + ec.message();
    return "";
}

std::string recordPath() { return platform::runtimeObjectName(SHARED_NET_INFO_NAME); }

// Whether the service of this process writes the record, as the writer
// claim tells it; otherwise says why not.
bool ourServiceWrites(const NamedObjectWriterInfo& writer, std::string* why) {
    if (writer.held && writer.byThisProcess) return true;
    if (writer.held && writer.processId != 0) {
        char task[16];
        std::snprintf(task, sizeof task, "0x%08x", writer.taskId);
        *why = "another service writes " + recordPath() + " already: process " + std::to_string(writer.processId) +
               " (task " + task + ")";
    } else if (writer.held) {
        *why = "another service writes " + recordPath() + " already";
    } else {
        *why = "no service of this process writes " + recordPath();
    }
    return false;
}

bool ourServiceWrites(std::string* why) { return ourServiceWrites(GetNamedObjectWriter(SHARED_NET_INFO_NAME), why); }

// Asks every second whether our service still writes the record; a service
// whose record is no longer the named one stops itself, and a supervisor can
// restart us only if we then end. On a loss it says why and cancels stop.
class WriterWatch {
public:
    explicit WriterWatch(tools::StopRequest& stop) : thread_([this, &stop] { run(stop); }) {}
    ~WriterWatch() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    WriterWatch(const WriterWatch&) = delete;
    WriterWatch& operator=(const WriterWatch&) = delete;

    // Why the service was lost; "" while it writes the record.
    std::string lost() {
        std::lock_guard<std::mutex> lock(m_);
        return lost_;
    }

private:
    void run(tools::StopRequest& stop) {
        std::unique_lock<std::mutex> lock(m_);
        while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
            lock.unlock();
            std::string why;
            const NamedObjectWriterInfo writer = GetNamedObjectWriter(SHARED_NET_INFO_NAME);
            const bool writes = ourServiceWrites(writer, &why);
            lock.lock();
            if (writer.error != 0) {
                // The check could not run: that is no loss of the record. Said
                // at most once a minute, and asked again a second later.
                if (++uncheckable_ % 60 == 1)
                    SpdLog_ModuleTrace(4, kModule, "cannot check that the service still writes %s: %s",
                                       chEscapeText(recordPath()).c_str(),
                                       writer.error == EMFILE || writer.error == ENFILE ? "out of file descriptors"
                                                                                        : std::strerror(writer.error));
                continue;
            }
            uncheckable_ = 0;
            if (!writes) {
                lost_ = "the service no longer writes " + recordPath() +
                        " (the runtime directory was removed or the record replaced)";
                stop.cancel();
                return;
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;         // guarded by m_
    std::string lost_;          // guarded by m_
    unsigned uncheckable_ = 0;  // seconds in a row the check could not run; the watch thread's
    std::thread thread_;        // last: starts once the rest is built
};

// Keeps the service's figures in a .prom file for node_exporter's textfile
// collector: once a second, when they changed, rewritten whole (aside, then
// renamed over the old file). A failure is logged once until it succeeds
// again; the service goes on either way. The counters come from the metrics
// file, the gauges of the record through the library's exports.
class MetricsExport {
public:
    MetricsExport(std::string path, const ServiceLibrary& library)
        : path_(std::move(path)), library_(library), thread_([this] { run(); }) {}
    ~MetricsExport() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    MetricsExport(const MetricsExport&) = delete;
    MetricsExport& operator=(const MetricsExport&) = delete;

private:
    void run() {
        std::string written;
        bool failing = false;
        std::unique_lock<std::mutex> lock(m_);
        while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
            lock.unlock();
            service::ServiceMetrics metrics;
            std::string why;
            if (service::readMetricsFile(&metrics, &why)) {
                tools::RecordReadings readings;
                readings.serviceRunning = library_.serviceRunning() != 0;
                readings.linkUp = library_.cableConnected();
                readings.localIpv4 = library_.localIpv4().s_addr;
                readings.keeperRunning = GetNamedObjectWriter(keeper::KEEPER_CLAIM_NAME).held;
                const std::string text = tools::prometheusText(metrics, readings);
                if (text != written) {
                    if (tools::writeFileAtomically(path_, text, &why)) {
                        written = text;
                        failing = false;
                    } else if (!failing) {
                        failing = true;
                        SpdLog_ModuleTrace(3, kModule, "metrics file: %s", chEscapeText(why).c_str());
                    }
                }
            }
            lock.lock();
        }
    }

    std::string path_;
    const ServiceLibrary& library_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;   // guarded by m_
    std::thread thread_;  // last: starts once the rest is built
};

// The field keeper's program, installed and built beside this one.
std::string keeperProgram() { return programBesideThisOne("linkmond-keeper"); }

}  // namespace

int main(int argc, char** argv) {
    // This program decides what the reports of its own runtime become: log
    // lines, like the library's.
    platform::setReportSink(
        [](int level, const char* component, const char* text) { SpdLog_ModuleTrace(level, component, "%s", text); });
    CLI::App app{"Runs the Linkmond network service in the foreground until interrupted."};
    app.set_version_flag("-V,--version", "linkmond " LINKMOND_VERSION);
#if defined(_WIN32)
    app.footer("Ctrl-C, Ctrl-Break or closing the console stops the service and exits.\n\n" +
               tools::exitCodeTable(false));
    constexpr const char* kDefaultConfigDir = "%ProgramData%\\linkmond";
#else
    app.footer(
        "Signals:\n"
        "  SIGTERM, SIGINT  stop the service and exit\n"
        "  SIGHUP           reopen the log file\n\n" +
        tools::exitCodeTable(false));
    constexpr const char* kDefaultConfigDir = "/etc/linkmond";
#endif
    std::string libraryPath = defaultLibraryPath();
    std::string runtimeDir;
    std::string configDir;
    app.add_option("--library", libraryPath, "The Linkmond library to load")->capture_default_str();
    app.add_option("--runtime-dir", runtimeDir,
                   "Runtime directory (default: LINKMOND_RUNTIME_DIR, else the standard one)")
        ->check(tools::notEmptyPath());
    std::string metricsFile;
    if (const char* env = std::getenv("LINKMOND_METRICS_FILE"); env != nullptr) metricsFile = env;
    app.add_option("--metrics-file", metricsFile,
                   "Keep the figures of linkmondctl metrics in this .prom file, for node_exporter's textfile "
                   "collector (default: LINKMOND_METRICS_FILE, else none)");
    app.add_option("--config-dir", configDir,
                   std::string("Configuration directory holding system.ini (default: LINKMOND_CONFIG_DIR, else ") +
                       kDefaultConfigDir + ")");
    bool noKeeper = false;
    bool keeperOnly = false;
    app.add_flag("--no-keeper", noKeeper, "Run the service without the field keeper");
    app.add_flag("--keeper-only", keeperOnly, "Run only the field keeper, beside a service run elsewhere");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return tools::exitForParseError(app, e, "linkmond");
    }
    // Checked here rather than by the parser, whose own words would reach
    // the user.
    if (noKeeper && keeperOnly)
        return tools::usageError("linkmond", "--no-keeper and --keeper-only exclude each other");

    // The library would log to stderr instead; a supervisor that was told to
    // expect a file should hear of the mistake at once.
    if (const char* file = std::getenv("LINKMOND_LOG_FILE"); file != nullptr && *file != '\0') {
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            return fail(std::string("log file ") + file + ": the folder " + folder.string() + " does not exist");
    }

    // The library reads both directories from the environment, so the options
    // reach it (and every process we start) the same way.
    if (!runtimeDir.empty()) tools::setEnvironment("LINKMOND_RUNTIME_DIR", runtimeDir);
    if (!configDir.empty()) tools::setEnvironment("LINKMOND_CONFIG_DIR", configDir);
    const char* configEnv = std::getenv("LINKMOND_CONFIG_DIR");
    if (std::string why = configDirectoryProblem(platform::configDirectory(), configEnv != nullptr && *configEnv);
        !why.empty())
        return fail(why);
    if (keeperOnly) {
        // The keeper is a program of its own; this option is kept for
        // whoever ran it so.
        const std::string program = keeperProgram();
        std::string why;
        const int status = runInstead(program, {program}, &why);
        return why.empty() ? status : fail(why);
    }
    if (!metricsFile.empty()) {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::path(metricsFile).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            return fail("metrics file " + metricsFile + ": the folder " + folder.string() + " does not exist");
    }
    if (std::string why; !platform::ensureRuntimeDirectory(&why)) return fail(why);
    // Root's system instance, seen by anyone else: the service could only
    // read there and would publish nothing.
    if (!platform::ownsRuntimeDirectory())
        return fail("the runtime directory " + platform::runtimeDirectory() +
                    " is root's system instance, where a service not run by root may only read; run linkmond as "
                    "root there, or give it a directory of its own (--runtime-dir or LINKMOND_RUNTIME_DIR)");

    // Before any thread exists: see StopRequest.
    tools::StopRequest stop;
    // The record's owner can truncate it under us; the service then finds it
    // cut short at its next cycle and makes it whole (SIGBUS would kill the
    // whole daemon first).
    if (std::string why; !platform::guardShrinkingMappings(SHARED_NET_INFO_NAME, &why))
        return fail("cannot guard the record's mapping: " + why);
    const unsigned long descriptors = tools::raiseDescriptorLimit();

    ServiceLibrary library;
    if (std::string why; !library.load(libraryPath, &why)) return fail(why);

    // In the system instance members of the group linkmond may join both
    // groups, but only root makes a group there: make both now, open to that
    // group, before anything joins one.
    for (const char* group : {NETWORK_GROUP_NAME, TIME_GROUP_NAME}) {
        if (std::string why; !platform::prepareSharedThreadGroup(group, &why))
            return fail(std::string("cannot make ") + group + ": " + why);
    }

    // Join before starting, so that the first cycle's messages are seen.
    GroupLog groupLog(library);
    if (std::string why; !groupLog.start(&why))
        return fail(std::string("cannot join ") + NETWORK_GROUP_NAME + ": " + why);

    // This host is the one a service manager started: the service may say
    // when it is ready (platform/service_manager.h).
    tools::setEnvironment("LINKMOND_NOTIFY", "1");
    library.startService(true);
    // startService(true) returns once the service's start hook has run, so
    // by now the service either writes the record or has refused to (and its
    // own log line above says why), so that a supervisor sees the reason in
    // our exit rather than a service that publishes nothing.
    std::string lost;
    if (!ourServiceWrites(&lost)) {
        lost = "the service did not start: " + lost;
    } else if (library.serviceRunning() == 0) {
        // Holding the record without a live task: no process would see it
        // run, and a supervisor would never learn why.
        lost = "the service writes " + recordPath() + " but no process can see it run (netServiceRuning gives 0)";
    } else {
        SpdLog_ModuleTrace(2, kModule, "service %s started from %s, runtime directory %s", library.serviceName(),
                           tools::screenText(library.path()).c_str(),
                           tools::screenText(platform::runtimeDirectory()).c_str());
        if (descriptors != 0) {
            const platform::ThreadGroupLimits limits = platform::threadGroupLimits();
            SpdLog_ModuleTrace(2, kModule,
                               "limits: %lu descriptors (%zu kept for our own checks), %zu connections (%zu per user), "
                               "%zu members per group (%zu per user), %zu messages waiting per member",
                               descriptors, limits.reservedDescriptors, limits.maxConnections,
                               limits.maxConnectionsPerUser, limits.maxGroupMembers, limits.maxMembersPerUser,
                               limits.memberQueue);
        }
        std::unique_ptr<KeeperSupervisor> fieldKeeper;
        if (!noKeeper && tools::keeperEnabledByConfiguration()) {
            fieldKeeper = std::make_unique<KeeperSupervisor>(keeperProgram());
            fieldKeeper->start();
        }
        WriterWatch watch(stop);
        std::unique_ptr<MetricsExport> metricsExport;
        if (!metricsFile.empty()) metricsExport = std::make_unique<MetricsExport>(metricsFile, library);
        const std::string reason = stop.wait([&] {
            platform::notifyManager("RELOADING=1");
            // The library's own log follows a rotated file at its next line;
            // system.ini is read again whenever it changes anyway.
            platform::reloadLogSettings();
            std::string why = configDirectoryProblem(platform::configDirectory(), configEnv != nullptr && *configEnv);
            SpdLog_ModuleTrace(2, kModule,
                               "SIGHUP: log reopened; system.ini in %s is read again whenever it changes%s%s",
                               tools::screenText(platform::configDirectory()).c_str(), why.empty() ? "" : ": ",
                               tools::screenText(why).c_str());
            platform::notifyManager("READY=1");
        });
        lost = watch.lost();
        platform::notifyManager("STOPPING=1");
        if (lost.empty()) SpdLog_ModuleTrace(2, kModule, "%s: stopping the service", reason.c_str());
        fieldKeeper.reset();
    }

    groupLog.stop();  // no listing of adapters once the service stops
    library.stopService();
    if (!lost.empty()) return fail(lost);
    SpdLog_ModuleTrace(2, kModule, "service stopped");
    return 0;
}
