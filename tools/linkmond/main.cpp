// linkmond: the host process of the Linkmond service. It loads the library as
// any host would, starts the service, logs what "networkGroup" hears, and
// stops the service on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base.h"
#include "platform/log.h"
#include "platform/named_object.h"
#include "platform/runtime.h"
#include "platform/strings.h"
#include "platform/thread_group.h"
#include "service/messages.h"
#include "state/shared_net_info.h"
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

// "" when the service can read its configuration from path, else why not. A
// directory named by the user must be there; the default one may be absent
// (nothing configured), but not unreadable.
std::string configDirectoryProblem(const std::string& path, bool named) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        // Opening needs read access; the files in it need search access too.
        if (access(path.c_str(), R_OK | X_OK) == 0) return "";
        return "configuration directory " + path + " cannot be read: " + std::strerror(errno);
    }
    if (errno == ENOENT && !named) return "";
    if (errno == ENOTDIR) return "configuration directory " + path + " is not a directory";
    return "configuration directory " + path + " cannot be read: " + std::strerror(errno);
}

std::string recordPath() { return platform::runtimeDirectory() + "/" + SHARED_NET_INFO_NAME; }

// Whether the service of this process writes the record, as the writer
// claim tells it; otherwise says why not.
bool ourServiceWrites(std::string* why) {
    const NamedObjectWriterInfo writer = GetNamedObjectWriter(SHARED_NET_INFO_NAME);
    if (writer.held && writer.processId == static_cast<std::uint64_t>(getpid())) return true;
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the Linkmond network service in the foreground until SIGINT or SIGTERM."};
    std::string libraryPath = LINKMOND_DEFAULT_LIBRARY;
    std::string runtimeDir;
    std::string configDir;
    app.add_option("--library", libraryPath, "The Linkmond library to load")->capture_default_str();
    app.add_option("--runtime-dir", runtimeDir, "Runtime directory (default: LINKMOND_RUNTIME_DIR, else the standard one)");
    app.add_option("--config-dir", configDir, "Configuration directory holding system.ini (default: LINKMOND_CONFIG_DIR, else /etc/linkmond)");
    CLI11_PARSE(app, argc, argv);

    // The library reads both directories from the environment, so the options
    // reach it (and every process we start) the same way.
    if (!runtimeDir.empty()) setenv("LINKMOND_RUNTIME_DIR", runtimeDir.c_str(), 1);
    if (!configDir.empty()) setenv("LINKMOND_CONFIG_DIR", configDir.c_str(), 1);
    const char* configEnv = std::getenv("LINKMOND_CONFIG_DIR");
    if (std::string why = configDirectoryProblem(platform::configDirectory(), configEnv != nullptr && *configEnv);
        !why.empty())
        return fail(why);
    if (std::string why; !platform::ensureRuntimeDirectory(&why)) return fail(why);
    // What the service needs from the runtime directory, asked the way it
    // will ask, so that a supervisor sees the reason in our exit rather than
    // a service that publishes nothing.
    if (getSharedNetInfo() == nullptr)
        return fail("cannot use the shared record " + recordPath() + ": " + platform::lastRuntimeRefusal());
    if (etlGetCurrentTaskId() == 0)
        return fail("cannot use the task registry in " + platform::runtimeDirectory() + ": " +
                    platform::lastRuntimeRefusal());

    // Block the stop signals before any thread exists: every thread inherits
    // the mask, and only the sigwait below ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ServiceLibrary library;
    if (std::string why; !library.load(libraryPath, &why)) return fail(why);

    // Join before starting, so that the first cycle's messages are seen.
    chThreadGroupMember member;
    const bool joined = member.JoinThreadGroup(NETWORK_GROUP_NAME, [&library](const msgObject& msg) {
        SpdLog_ModuleTrace(2, kModule, "%s message %s (0x%X) %u %d", NETWORK_GROUP_NAME, messageName(msg.message),
                           msg.message, msg.wParam, msg.lParam);
        if (msg.message != MSG_ADAPTERS_CHANGED) return;
        const std::list<AdapterEntry> adapters = library.adapterList();
        SpdLog_ModuleTrace(2, kModule, "adapters: %zu", adapters.size());
        for (const AdapterEntry& entry : adapters) {
            SpdLog_ModuleTrace(2, kModule, "  %s %s", chEscapeText(entry.name).c_str(), entry.ip.toString().c_str());
        }
    });
    if (!joined) return fail(std::string("cannot join ") + NETWORK_GROUP_NAME);

    library.startService(true);
    // startService(true) returns once the service's start hook has run, so
    // by now the service either writes the record or has refused to.
    if (std::string why; !ourServiceWrites(&why)) {
        member.LeaveThreadGroup();
        library.stopService();
        return fail("the service did not start: " + why);
    }
    SpdLog_ModuleTrace(2, kModule, "service %s started from %s, runtime directory %s", library.serviceName(),
                       chEscapeText(library.path()).c_str(), chEscapeText(platform::runtimeDirectory()).c_str());

    // A service whose record is no longer the named one stops itself; a
    // supervisor can only restart us if we then end, and say why.
    int received = 0;
    std::string lost;
    const timespec watchPeriod{1, 0};
    while (lost.empty()) {
        received = sigtimedwait(&stopSignals, nullptr, &watchPeriod);
        if (received > 0) break;
        if (errno == EAGAIN && !ourServiceWrites(&lost))
            lost = "the service no longer writes " + recordPath() +
                   " (the runtime directory was removed or the record replaced)";
    }
    if (lost.empty()) SpdLog_ModuleTrace(2, kModule, "signal %d: stopping the service", received);

    member.LeaveThreadGroup();
    library.stopService();
    if (!lost.empty()) return fail(lost + "; exiting so that a supervisor can start it afresh");
    SpdLog_ModuleTrace(2, kModule, "service stopped");
    return 0;
}
