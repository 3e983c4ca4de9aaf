// The manual pages and the shell completions against the tools' own --help:
// every option, command, signal, environment variable and exit code that
// --help names is in the page, and every command and option in each
// completion, so that neither can drift from the other unnoticed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/netns.h"

namespace {

using linkmond_test::runCommand;

const std::string kTools = LINKMOND_TOOLS_DIR;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of a section of --help ("Options:", "Subcommands:", ...) that
// match pattern, each line's leading part only.
std::set<std::string> helpItems(const std::string& help, const std::string& section, const std::regex& pattern) {
    std::set<std::string> items;
    std::istringstream in(help);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == section;
            continue;
        }
        if (!inside) continue;
        const std::string head = line.substr(0, std::min<std::size_t>(line.size(), 30));
        for (std::sregex_iterator it(head.begin(), head.end(), pattern), end; it != end; ++it) items.insert(it->str(1));
    }
    return items;
}

// The text of a page's section, "# NAME" to the next "# ".
std::string pageSection(const std::string& page, const std::string& name) {
    const std::size_t start = page.find("\n# " + name + "\n");
    if (start == std::string::npos) return "";
    const std::size_t end = page.find("\n# ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Page {
    const char* tool;
    const char* page;
    std::vector<std::vector<std::string>> commands;  // each --help that the page covers
};

TEST(ManualPages, NameEveryOptionCommandSignalVariableAndExitCodeOfHelp) {
    const Page pages[] = {
        {"linkmond", "linkmond.8.scd", {{}}},
        {"linkmond-keeper", "linkmond-keeper.8.scd", {{}}},
        {"linkmondctl",
         "linkmondctl.1.scd",
         {{}, {"status"}, {"watch"}, {"time"}, {"time", "set"}, {"post"}, {"adapters"}, {"metrics"}}},
    };
    // An option starts the line or follows a comma: a default shown after it
    // (a path with "-name" in it) is none.
    const std::regex option(R"((?:^ +|,)(--?[A-Za-z][A-Za-z-]*))");
    const std::regex command(R"(^  ([a-z]+) )");
    const std::regex exitCode(R"(^  ([0-9]+)  )");
    const std::regex signalName(R"((SIG[A-Z]+))");
    const std::regex variable(R"(\b([A-Z][A-Z0-9]*_[A-Z0-9_]+)\b)");
    for (const Page& p : pages) {
        SCOPED_TRACE(p.page);
        const std::string page = readFile(std::string(LINKMOND_DOC_DIR) + "/" + p.page);
        ASSERT_FALSE(page.empty());
        for (const auto& words : p.commands) {
            std::vector<std::string> argv{kTools + "/" + p.tool};
            argv.insert(argv.end(), words.begin(), words.end());
            argv.push_back("--help");
            std::string help;
            ASSERT_EQ(runCommand(argv, &help), 0) << help;
            SCOPED_TRACE(::testing::PrintToString(words));
            for (const std::string& o : helpItems(help, "Options:", option))
                EXPECT_THAT(page, ::testing::HasSubstr("*" + o + "*")) << "option " << o;
            // A command's own commands go by their full name ("*time set*").
            std::string parents;
            for (const std::string& w : words) parents += w + " ";
            for (const std::string& c : helpItems(help, "Subcommands:", command))
                EXPECT_THAT(pageSection(page, "COMMANDS"), ::testing::HasSubstr("*" + parents + c + "*"))
                    << "command " << parents << c;
            for (const std::string& s : helpItems(help, "Signals:", signalName))
                EXPECT_THAT(pageSection(page, "SIGNALS"), ::testing::HasSubstr("*" + s + "*")) << "signal " << s;
            const std::set<std::string> codes = helpItems(help, "Exit status:", exitCode);
            EXPECT_FALSE(codes.empty()) << "--help names no exit codes:\n" << help;
            for (const std::string& c : codes)
                EXPECT_THAT(pageSection(page, "EXIT STATUS"), ::testing::HasSubstr("\n*" + c + "*\n")) << "exit " << c;
            std::set<std::string> variables;
            for (std::sregex_iterator it(help.begin(), help.end(), variable), end; it != end; ++it)
                variables.insert(it->str(1));
            for (const std::string& v : variables)
                EXPECT_THAT(pageSection(page, "ENVIRONMENT"), ::testing::HasSubstr("*" + v + "*")) << "variable " << v;
        }
    }
}

// bash and zsh complete "--json"; fish says "-l json".
TEST(ShellCompletions, OfferEveryCommandAndLongOptionOfHelp) {
    struct Completion {
        const char* file;
        bool fish;
    };
    const Completion completions[] = {
        {"linkmondctl.bash-completion", false}, {"linkmondctl.zsh-completion", false}, {"linkmondctl.fish", true}};
    const std::regex longOption(R"(--([a-z][a-z-]*))");
    const std::regex command(R"(^  ([a-z]+) )");
    const std::vector<std::vector<std::string>> helps = {{},       {"status"},   {"watch"},  {"time"},
                                                         {"post"}, {"adapters"}, {"metrics"}};
    for (const Completion& c : completions) {
        SCOPED_TRACE(c.file);
        const std::string text = readFile(std::string(LINKMOND_DOC_DIR) + "/../packaging/" + c.file);
        ASSERT_FALSE(text.empty());
        for (const auto& words : helps) {
            std::vector<std::string> argv{kTools + "/linkmondctl"};
            argv.insert(argv.end(), words.begin(), words.end());
            argv.push_back("--help");
            std::string help;
            ASSERT_EQ(runCommand(argv, &help), 0) << help;
            for (const std::string& o : helpItems(help, "Options:", longOption)) {
                if (o == "help") continue;  // every shell offers --help by itself
                EXPECT_THAT(text, ::testing::HasSubstr(c.fish ? "-l " + o : "--" + o))
                    << ::testing::PrintToString(words) << " --" << o;
            }
            for (const std::string& cmd : helpItems(help, "Subcommands:", command))
                EXPECT_THAT(text, ::testing::HasSubstr(cmd)) << "command " << cmd;
        }
    }
}

}  // namespace
