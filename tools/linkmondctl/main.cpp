// linkmondctl: looks at and drives Linkmond from the command line.
#include <cstdlib>
#include <string>

#include "tools/common/tool_os.h"
#include "tools/linkmondctl/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"linkmondctl: inspect the Linkmond shared network record and service"};
    app.require_subcommand(1);
    // These run while the command line is parsed, before any subcommand.
    app.add_option_function<std::string>(
        "--runtime-dir", [](const std::string& dir) { tools::setEnvironment("LINKMOND_RUNTIME_DIR", dir); },
        "Runtime directory (sets LINKMOND_RUNTIME_DIR)");
    app.add_option_function<std::string>(
        "--config-dir", [](const std::string& dir) { tools::setEnvironment("LINKMOND_CONFIG_DIR", dir); },
        "Configuration directory (sets LINKMOND_CONFIG_DIR)");

    addStatusCommand(app);
    addWatchCommand(app);
    addTimeCommand(app);
    addPostCommand(app);
    addAdaptersCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
