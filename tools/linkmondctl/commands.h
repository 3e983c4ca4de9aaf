// The subcommands of linkmondctl, one file each. main.cpp only registers them.
//
// A command reports failure by printing its message to stderr and throwing
// CLI::RuntimeError with the exit code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

// --json (compact, one line) or --json=pretty (indented), for the commands
// that print one JSON object. A shared_ptr, as the command's callback keeps
// it.
struct JsonOutput {
    std::string mode;  // "" (text), "compact" or "pretty"
    bool on() const { return !mode.empty(); }
};
std::shared_ptr<JsonOutput> addJsonOption(CLI::App* command, const std::string& description);
// The object as the option asks for it, without the final newline. A value
// other than "pretty" is a usage error of the command line.
std::string formatJson(const nlohmann::ordered_json& value, const JsonOutput& output);

void addStatusCommand(CLI::App& app);
void addWatchCommand(CLI::App& app);
void addTimeCommand(CLI::App& app);
void addPostCommand(CLI::App& app);
void addAdaptersCommand(CLI::App& app);
void addMetricsCommand(CLI::App& app);

// The record, for commands that read it: exits 1 with the reason when the
// runtime directory does not exist (a command that only reads creates none)
// or cannot be used, or the record cannot be opened.
void requireRecord();

// Every field that status shows, read afresh, in the same order each time:
// JSON name and value (string, number or bool). Needs the record.
struct StatusField {
    std::string key;
    nlohmann::ordered_json value;
};
std::vector<StatusField> statusFields();
// True while the record's mapping is cut short (its owner truncated the file
// and it has not grown back yet): its fields then read as zeros. Maps it
// again first where it has grown back.
bool recordCutShort();

// The friendly name of the adapter whose address the shared record holds, as
// this process's own scan sees the adapters; "" when no adapter has it.
std::string currentAdapterName();
