// What both tools do with their command line's mistakes: CLI11 gives each
// kind of parse error an exit code of its own (105 to 113); a person or a
// script meets one, 2, for every usage error, and the error in words.
#pragma once

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

namespace tools {

// The exit code for an exception from app.parse. --help and --version print
// what was asked and give 0; a command's own failure (CLI::RuntimeError,
// already explained by the command) keeps its code; anything else is a
// usage error.
inline int exitForParseError(CLI::App& app, const CLI::ParseError& e, const std::string& tool) {
    if (dynamic_cast<const CLI::RuntimeError*>(&e) != nullptr) return e.get_exit_code();
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::cerr << tool << ": " << e.what() << "\nRun '" << tool << " --help' for how to use it.\n";
    return 2;
}

// For an option that names a directory: "" would otherwise quietly mean the
// default one, which is not what whoever typed it asked for.
inline CLI::Validator notEmptyPath() {
    return CLI::Validator(
        [](std::string& value) { return value.empty() ? std::string("an empty path names no directory") : std::string(); },
        "DIR", "not empty");
}

}  // namespace tools
