// linkmondctl: looks at and drives Linkmond from the command line.
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/mapping_guard.h"
#include "platform/strings.h"
#include "service/reports.h"
#include "state/shared_net_info.h"
#include "tools/command_line.h"
#include "tools/common/tool_os.h"
#include "tools/linkmondctl/commands.h"

namespace {

// The first word that is neither an option nor an option's value: what the
// user meant as the command.
std::string firstWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runtime-dir" || a == "--config-dir") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] != '-') return a;
    }
    return {};
}

// The first option before any command that is none of the global ones.
std::string unknownOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string name = a.substr(0, a.find('='));
        if (name == "--runtime-dir" || name == "--config-dir") {
            if (a.find('=') == std::string::npos) ++i;
            continue;
        }
        if (a == "-h" || a == "--help" || a == "-V" || a == "--version") continue;
        if (a.size() > 1 && a[0] == '-') return name;
    }
    return {};
}

// "a, b and c": the names of app's commands, in the order they were added.
std::string commandList(CLI::App& app) {
    const auto commands = app.get_subcommands([](CLI::App*) { return true; });
    std::string list;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i != 0) list += i + 1 == commands.size() ? " and " : ", ";
        list += commands[i]->get_name();
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    service::logReports();
    // Reading a record its owner truncates must not kill us (SIGBUS): the
    // commands see its pages as zeros and say so.
    platform::guardShrinkingMappings(SHARED_NET_INFO_NAME);
    CLI::App app{"linkmondctl: inspect the Linkmond shared network record and service"};
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", "linkmondctl " LINKMOND_VERSION);
    app.footer(tools::exitCodeTable(true));
    // These run while the command line is parsed, before any subcommand.
    app.add_option_function<std::string>(
           "--runtime-dir", [](const std::string& dir) { tools::setEnvironment("LINKMOND_RUNTIME_DIR", dir); },
           "Runtime directory (sets LINKMOND_RUNTIME_DIR)")
        ->check(tools::notEmptyPath());
    app.add_option_function<std::string>(
        "--config-dir", [](const std::string& dir) { tools::setEnvironment("LINKMOND_CONFIG_DIR", dir); },
        "Configuration directory (sets LINKMOND_CONFIG_DIR)");

    addStatusCommand(app);
    addWatchCommand(app);
    addTimeCommand(app);
    addPostCommand(app);
    addAdaptersCommand(app);
    addMetricsCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (app.get_subcommands().empty() && dynamic_cast<const CLI::RuntimeError*>(&e) == nullptr &&
            e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success)) {
            const std::string word = firstWord(argc, argv);
            if (!word.empty() || argc == 1) {
                if (!word.empty())
                    std::cerr << "linkmondctl: unknown command \"" << chEscapeText(word) << "\"";
                else
                    std::cerr << "linkmondctl: no command given";
                std::cerr << "; the commands are " << commandList(app) << '\n';
                return tools::kExitUsage;
            }
            // Only options, and one of them none of ours.
            if (const std::string option = unknownOption(argc, argv); !option.empty())
                return tools::usageError("linkmondctl", "unknown option \"" + chEscapeText(option) + "\"");
        }
        return tools::exitForParseError(app, e, "linkmondctl");
    }
    return 0;
}
