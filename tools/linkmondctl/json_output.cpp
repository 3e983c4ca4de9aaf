#include "platform/strings.h"
#include "tools/command_line.h"
#include "tools/linkmondctl/commands.h"

std::shared_ptr<JsonOutput> addJsonOption(CLI::App* command, const std::string& description) {
    auto output = std::make_shared<JsonOutput>();
    // A flag whose value, when given as --json=VALUE, replaces "compact".
    command->add_flag("--json{compact}", output->mode, description + " (--json=pretty: indented)")
        ->check(CLI::Validator(
            [](std::string& value) {
                return value == "compact" || value == "pretty"
                           ? std::string()
                           : "takes no value or \"pretty\", not \"" + chEscapeText(value) + "\"";
            },
            "", "json format"));
    return output;
}

std::string formatJson(const nlohmann::ordered_json& value, const JsonOutput& output) {
    return output.mode == "pretty" ? value.dump(2) : value.dump();
}
