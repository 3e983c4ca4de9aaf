// What both tools do with their command line's mistakes: CLI11 gives each
// kind of parse error an exit code of its own (105 to 113) and a text of its
// own making ("At Most 2 required but received 3"); a person or a script
// meets one exit code, 2, for every usage error, and the mistake in words.
//
// Exit codes of both tools: 0 success, 1 failure (the reason is printed),
// 2 usage error, 3 (linkmondctl status) the service is not running.
#pragma once

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/strings.h"

namespace tools {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;

// The exit-code table for --help and the manual pages.
inline std::string exitCodeTable(bool withNotRunning) {
    std::string text =
        "Exit status:\n"
        "  0  success\n"
        "  1  failure: the reason is printed on stderr\n"
        "  2  usage error: a wrong command, option or value\n";
    if (withNotRunning) text += "  3  status: the service is not running (the record is shown all the same)\n";
    return text;
}

namespace detail {

// "name: rest" -> name, for CLI11's texts that start with the option.
inline std::string leadingName(const std::string& what) {
    const std::size_t colon = what.find(": ");
    return colon == std::string::npos ? std::string() : what.substr(0, colon);
}

inline std::string quoted(const std::string& text) { return "\"" + chEscapeText(text) + "\""; }

// The words CLI11 lists after "...not expected: ", in the order given (it
// lists them last first).
inline std::vector<std::string> listedWords(const std::string& what) {
    std::vector<std::string> words;
    const std::size_t colon = what.find(": ");
    if (colon == std::string::npos) return words;
    std::istringstream in(what.substr(colon + 2));
    for (std::string w; in >> w;) words.push_back(w);
    std::reverse(words.begin(), words.end());
    return words;
}

}  // namespace detail

// The mistake of a parse error in plain words, without the parser's own text.
inline std::string plainUsageError(const CLI::ParseError& e) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const std::vector<std::string> words = detail::listedWords(what);
        if (words.empty()) return "unexpected arguments";
        const std::string& first = words.front();
        if (first.size() > 1 && first[0] == '-')
            return "unknown option " + detail::quoted(first.substr(0, first.find('=')));
        std::string text = words.size() == 1 ? "unexpected argument " : "unexpected arguments ";
        for (std::size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + detail::quoted(words[i]);
        return text;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        const std::string name = detail::leadingName(what);
        if (const std::size_t most = what.find("At Most "); most != std::string::npos) {
            // "name: At Most 2 required but received 3"
            const std::string count = what.substr(most + 8, what.find(' ', most + 8) - most - 8);
            return "too many values for " + name + " (at most " +
                   (count == "1"   ? "one"
                    : count == "2" ? "two"
                                   : count) +
                   ")";
        }
        if (what.find("missing") != std::string::npos) return name + " needs a value";
        return "wrong number of values for " + name;
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        const std::size_t end = what.find(" is required");
        if (what.rfind("A subcommand", 0) == 0) return "no command given";
        if (end != std::string::npos) return "missing " + what.substr(0, end);
        return "something required is missing";
    }
    // Our validators say what is wrong in words: "--json: takes no value...".
    if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr && !detail::leadingName(what).empty()) return what;
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
        dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
        const std::string name = detail::leadingName(what);
        return name.empty() ? "a value is not valid" : "invalid value for " + name;
    }
    return "the command line cannot be understood";
}

// Prints a usage error the tools found themselves and gives its exit code.
inline int usageError(const std::string& tool, const std::string& why) {
    std::cerr << tool << ": " << why << "\nRun '" << tool << " --help' for how to use it.\n";
    return kExitUsage;
}

// The exit code for an exception from app.parse. --help and --version print
// what was asked and give 0; a command's own failure (CLI::RuntimeError,
// already explained by the command) keeps its code; anything else is a
// usage error.
inline int exitForParseError(CLI::App& app, const CLI::ParseError& e, const std::string& tool) {
    if (dynamic_cast<const CLI::RuntimeError*>(&e) != nullptr) return e.get_exit_code();
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return usageError(tool, plainUsageError(e));
}

// For an option that names a directory: "" would otherwise quietly mean the
// default one, which is not what whoever typed it asked for.
inline CLI::Validator notEmptyPath() {
    return CLI::Validator(
        [](std::string& value) {
            return value.empty() ? std::string("an empty path names no directory") : std::string();
        },
        "DIR", "not empty");
}

}  // namespace tools
