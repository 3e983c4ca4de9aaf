// linkmond: the host process of the Linkmond service. It loads the library as
// any host would, starts the service, logs what "networkGroup" hears, and
// stops the service when asked to (SIGINT, SIGTERM or SIGHUP; on Windows
// Ctrl-C, Ctrl-Break or closing the console).
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keeper/keeper.h"
#include "platform/mapping_guard.h"
#include "host/named_object.h"
#include "host/runtime.h"
#include "host/thread_group.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/report.h"
#include "platform/strings.h"
// Names and numbers only: the module itself is reached through its exports
// (service_library.h; its public header, included after these, defines the
// same message numbers as macros).
#include "service/messages.h"
#include "state/shared_net_info.h"
#include "tools/command_line.h"
#include "tools/common/tool_os.h"
#include "tools/linkmond/group_log.h"
#include "tools/linkmond/service_library.h"

namespace {

constexpr const char* kModule = "linkmond";

int fail(const std::string& why) {
    std::fprintf(stderr, "linkmond: %s\n", chEscapeText(why).c_str());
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
    bool done_ = false;    // guarded by m_
    std::string lost_;     // guarded by m_
    unsigned uncheckable_ = 0;  // seconds in a row the check could not run; the watch thread's
    std::thread thread_;   // last: starts once the rest is built
};

// The field keeper beside the service, when it is wanted; null when it is
// not, or another keeper keeps the record already (which is said).
std::unique_ptr<keeper::Keeper> startKeeper(bool wanted) {
    if (!wanted) return nullptr;
    auto k = std::make_unique<keeper::Keeper>(keeper::makeOsNetworkSource(), keeper::makeOsEventSource());
    std::string why;
    if (!k->start(&why)) {
        SpdLog_ModuleTrace(3, kModule, "keeper not started: %s", chEscapeText(why).c_str());
        return nullptr;
    }
    SpdLog_ModuleTrace(2, kModule, "keeper started");
    return k;
}

// linkmond --keeper-only: the keeper alone, beside a host that runs the
// service itself.
int runKeeperOnly() {
    if (std::string why; !platform::ensureRuntimeDirectory(&why)) return fail(why);
    tools::StopRequest stop;
    // As for the service: a keeper whose record is gone ends, so that a
    // supervisor starts it afresh on the new one.
    std::atomic<bool> lost{false};
    keeper::Keeper::Options options;
    options.recordLost = [&stop, &lost] {
        lost = true;
        stop.cancel();
    };
    keeper::Keeper k(keeper::makeOsNetworkSource(), keeper::makeOsEventSource(), options);
    if (std::string why; !k.start(&why)) return fail(why);
    SpdLog_ModuleTrace(2, kModule, "keeper started alone, runtime directory %s",
                       chEscapeText(platform::runtimeDirectory()).c_str());
    const std::string reason = stop.wait();
    k.stop();
    if (lost)
        return fail("the keeper's record " + recordPath() +
                    " is no longer the one its name reaches (the runtime directory was removed or the record replaced)");
    SpdLog_ModuleTrace(2, kModule, "%s: stopping the keeper", reason.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This program decides what the reports of its own runtime become: log
    // lines, like the library's.
    platform::setReportSink([](int level, const char* component, const char* text) {
        SpdLog_ModuleTrace(level, component, "%s", text);
    });
    CLI::App app{"Runs the Linkmond network service in the foreground until interrupted."};
    app.set_version_flag("--version", "linkmond " LINKMOND_VERSION);
    std::string libraryPath = defaultLibraryPath();
    std::string runtimeDir;
    std::string configDir;
    app.add_option("--library", libraryPath, "The Linkmond library to load")->capture_default_str();
    app.add_option("--runtime-dir", runtimeDir, "Runtime directory (default: LINKMOND_RUNTIME_DIR, else the standard one)")
        ->check(tools::notEmptyPath());
    app.add_option("--config-dir", configDir, "Configuration directory holding system.ini (default: LINKMOND_CONFIG_DIR, else /etc/linkmond)");
    bool noKeeper = false;
    bool keeperOnly = false;
    auto* noKeeperFlag = app.add_flag("--no-keeper", noKeeper, "Run the service without the field keeper");
    app.add_flag("--keeper-only", keeperOnly, "Run only the field keeper, beside a service run elsewhere")
        ->excludes(noKeeperFlag);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return tools::exitForParseError(app, e, "linkmond");
    }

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
    if (keeperOnly) return runKeeperOnly();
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
                           chEscapeText(library.path()).c_str(), chEscapeText(platform::runtimeDirectory()).c_str());
        if (descriptors != 0) {
            const platform::ThreadGroupLimits limits = platform::threadGroupLimits();
            SpdLog_ModuleTrace(2, kModule,
                               "limits: %lu descriptors (%zu kept for our own checks), %zu connections (%zu per user), "
                               "%zu members per group (%zu per user), %zu messages waiting per member",
                               descriptors, limits.reservedDescriptors, limits.maxConnections,
                               limits.maxConnectionsPerUser, limits.maxGroupMembers, limits.maxMembersPerUser,
                               limits.memberQueue);
        }
        std::unique_ptr<keeper::Keeper> fieldKeeper = startKeeper(!noKeeper && keeper::keeperEnabledByConfiguration());
        WriterWatch watch(stop);
        const std::string reason = stop.wait();
        lost = watch.lost();
        if (lost.empty()) SpdLog_ModuleTrace(2, kModule, "%s: stopping the service", reason.c_str());
        fieldKeeper.reset();
    }

    groupLog.stop();  // no listing of adapters once the service stops
    library.stopService();
    if (!lost.empty()) return fail(lost);
    SpdLog_ModuleTrace(2, kModule, "service stopped");
    return 0;
}
