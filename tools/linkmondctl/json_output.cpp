/*
 * Ties --json to a shared JsonOutput whose mode the parser fills in, then turns a finished object
 * into text by that mode. A command adds the option once and formats inside its callback, after
 * parsing.
 */
#include "platform/strings.h"
#include "tools/command_line.h"
#include "tools/linkmondctl/commands.h"

std::shared_ptr<JsonOutput> addJsonOption(CLI::App* command, const std::string& description) {
    auto output = std::make_shared<JsonOutput>();
    // No value: "compact"; --json=pretty (or --json pretty) indents.
    command->add_option("--json", output->mode, description + " (--json=pretty: indented)")
        ->expected(0, 1)
        ->default_str("compact")
        ->option_text("[=pretty]")
        ->check(CLI::Validator(
            [](std::string& value) {
                // To CLI11 an empty result means the value is accepted; other text becomes the
                // error message.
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
