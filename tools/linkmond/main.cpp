// linkmond: the host process of the Linkmond service. It loads the library as
// any host would, starts the service, logs what "networkGroup" hears, and
// stops the service when asked to (SIGINT, SIGTERM or SIGHUP; on Windows
// Ctrl-C, Ctrl-Break or closing the console).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/strings.h"
#include "platform/thread.h"
#include "platform/thread_group.h"
#include "service/messages.h"
#include "tools/command_line.h"
#include "tools/common/tool_os.h"
#include "tools/linkmond/service_library.h"

namespace {

constexpr const char* kModule = "linkmond";

const char* messageName(std::uint32_t message) {
    const char* name = groupMessageName(message);
    return name != nullptr ? name : "unknown";
}

int fail(const std::string& why) {
    std::fprintf(stderr, "linkmond: %s\n", chEscapeText(why).c_str());
    return 1;
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Logs what "networkGroup" hears, on a thread of its own: the group receiver
// thread is shared by every membership of the process and must not wait for
// the adapter set's lock or the log's sink. The membership bounds what waits
// for this thread.
class GroupLogger final : public chMessageHandler {
public:
    explicit GroupLogger(const ServiceLibrary& library) : library_(library) {}
    ~GroupLogger() override { detachFromHost(); }

    int onThreadMessage(msgObject& msg) override {
        SpdLog_ModuleTrace(2, kModule, "%s message %s (0x%X) %u %d", NETWORK_GROUP_NAME, messageName(msg.message),
                           msg.message, msg.wParam, msg.lParam);
        if (msg.message != MSG_ADAPTERS_CHANGED) return 0;
        const std::list<AdapterEntry> adapters = library_.adapterList();
        SpdLog_ModuleTrace(2, kModule, "adapters: %zu", adapters.size());
        for (const AdapterEntry& entry : adapters) {
            SpdLog_ModuleTrace(2, kModule, "  %s %s", chEscapeText(entry.name).c_str(), entry.ip.toString().c_str());
        }
        return 0;
    }

private:
    const ServiceLibrary& library_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the Linkmond network service in the foreground until interrupted."};
    app.set_version_flag("--version", "linkmond " LINKMOND_VERSION);
    std::string libraryPath = defaultLibraryPath();
    std::string runtimeDir;
    std::string configDir;
    app.add_option("--library", libraryPath, "The Linkmond library to load")->capture_default_str();
    app.add_option("--runtime-dir", runtimeDir, "Runtime directory (default: LINKMOND_RUNTIME_DIR, else the standard one)");
    app.add_option("--config-dir", configDir, "Configuration directory holding system.ini (default: LINKMOND_CONFIG_DIR, else /etc/linkmond)");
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
    if (!configDir.empty()) {
        if (!isDirectory(configDir)) return fail("configuration directory " + configDir + " is not a directory");
        tools::setEnvironment("LINKMOND_CONFIG_DIR", configDir);
    }
    if (std::string why; !platform::ensureRuntimeDirectory(&why)) return fail(why);

    // Before any thread exists: see StopRequest.
    tools::StopRequest stop;

    ServiceLibrary library;
    if (std::string why; !library.load(libraryPath, &why)) return fail(why);

    chThread logThread("lm-grouplog");
    if (!logThread.start()) return fail("cannot start the group logging thread");
    GroupLogger logger(library);
    logger.bindToThread(logThread.snap());

    // Join before starting, so that the first cycle's messages are seen.
    chThreadGroupMember member;
    std::string joinError;
    if (!member.JoinThreadGroup(NETWORK_GROUP_NAME, &logger, &joinError)) {
        return fail(std::string("cannot join ") + NETWORK_GROUP_NAME + ": " + joinError);
    }

    library.startService(true);
    SpdLog_ModuleTrace(2, kModule, "service %s started from %s, runtime directory %s", library.serviceName(),
                       chEscapeText(library.path()).c_str(), chEscapeText(platform::runtimeDirectory()).c_str());

    const std::string reason = stop.wait();
    SpdLog_ModuleTrace(2, kModule, "%s: stopping the service", reason.c_str());

    member.LeaveThreadGroup();
    logger.detachFromHost();  // no listing of adapters once the service stops
    logThread.stop();
    logThread.join();
    library.stopService();
    SpdLog_ModuleTrace(2, kModule, "service stopped");
    return 0;
}
