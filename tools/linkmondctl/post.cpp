// linkmondctl post <group> <number> [first second]: posts one message, for
// scripts. "networkGroup" and "timeGroup" go through the module's own posting
// functions; any other valid group name through a snapshot of its own.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "host/thread.h"
#include "platform/strings.h"
#include "host/thread_group.h"
#include "service/messages.h"
#include "service/notify.h"
#include "tools/command_line.h"
#include "tools/common/tool_os.h"
#include "tools/linkmondctl/commands.h"

namespace {

// Exit code 2 marks bad input, while a group that cannot be reached exits with 1. As it never
// returns, callers need no return after it.
[[noreturn]] void usageError(const std::string& text) {
    std::cerr << "linkmondctl post: " << chEscapeText(text) << '\n';
    throw CLI::RuntimeError(2);
}

// Decimal or 0x-prefixed hexadecimal, the whole text, within [low, high].
long long parseNumber(const std::string& what, const std::string& text, long long low, long long high) {
    if (text.empty()) usageError(what + " is empty");
    // A bare "0x" is too short to count as hexadecimal, so it is checked as decimal and refused at
    // the x. A sign before hexadecimal, as in "-0x5", fails the same way.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool negative = !hex && text[0] == '-';
    const std::string digits = hex ? text.substr(2) : (negative ? text.substr(1) : text);
    if (digits.empty() || digits.size() > 20) usageError(what + " \"" + text + "\" is not a number");
    // Checked by hand because strtoll itself would accept leading spaces or a plus sign.
    for (const char c : digits) {
        const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok) usageError(what + " \"" + text + "\" is not a number");
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    // The base is fixed, so "010" is ten and not octal eight.
    const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // ERANGE catches what long long cannot hold; the bounds catch the rest, such as 4294967296 for
    // an unsigned 32-bit parameter.
    if (errno == ERANGE || *end != '\0' || v < low || v > high) {
        usageError(what + " \"" + text + "\" is out of range [" + std::to_string(low) + ", " + std::to_string(high) +
                   "]");
    }
    return v;
}

// The numbers stay text until runPost, so that parseNumber decides on form and range.
struct PostArgs {
    std::string group;
    std::string number;
    std::vector<std::string> params;
};

// All input is checked before anything is posted, so a usage error never leaves a message behind.
void runPost(const PostArgs& a) {
    if (!platform::isValidThreadGroupName(a.group)) {
        usageError("invalid group name \"" + a.group + "\" (1 to 64 of A-Z a-z 0-9 . _ -, not starting with '.')");
    }
    // The option itself accepts zero to two values, so a single one has to be refused here.
    if (a.params.size() == 1) usageError("give both parameters or neither");
    const auto message = static_cast<std::uint32_t>(parseNumber("message number", a.number, 0, 0xFFFFFFFFLL));
    std::uint32_t first = 0;
    std::int32_t second = 0;
    if (a.params.size() == 2) {
        first = static_cast<std::uint32_t>(parseNumber("first parameter", a.params[0], 0, 0xFFFFFFFFLL));
        // The range applies to hexadecimal too: 0x7FFFFFFF passes, 0xFFFFFFFF is refused, and
        // minus one has to be given as -1.
        second = static_cast<std::int32_t>(parseNumber("second parameter", a.params[1], -2147483648LL, 2147483647LL));
    }

    int reached = -1;
    if (a.group == NETWORK_GROUP_NAME) {
        reached = postNetworkGroupMessage(message, first, second);
    } else if (a.group == TIME_GROUP_NAME) {
        reached = postTimeGroupMessage(message, first, second);
    } else {
        chThreadGroupSnap snap;
        snap.OpenThreadGroup(a.group);
        reached = snap.PostGroupMessage(message, first, second);
    }
    // Only a negative result is a failure; 0 is reported as "reached 0 members" with success. A
    // permission problem is looked for first, as it would otherwise be reported as a missing
    // group.
    if (reached < 0) {
        if (const std::string denied = tools::groupsPermissionProblem(); !denied.empty()) {
            std::cerr << "linkmondctl post: " << chEscapeText(denied) << '\n';
            throw CLI::RuntimeError(1);
        }
        std::cerr << "linkmondctl post: no group \"" << chEscapeText(a.group) << "\" (nobody has joined it)\n";
        throw CLI::RuntimeError(1);
    }
    std::cout << "reached " << reached << " member" << (reached == 1 ? "" : "s") << '\n';
}

}  // namespace

void addPostCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("post", "Post one message to a thread group, for scripts");
    // The options write into this object while parsing, and the callback runs after this function
    // returns, so both share ownership of it.
    auto args = std::make_shared<PostArgs>();
    cmd->add_option("group", args->group, "Group name, e.g. networkGroup or timeGroup")->required();
    cmd->add_option("number", args->number, "Message number (decimal or 0x hex)")->required();
    cmd->add_option("parameters", args->params,
                    "First (unsigned 32-bit) and second (signed 32-bit) parameter; default 0 0")
        ->expected(0, 2);
    cmd->footer("Prints how many members were reached. Exit 1 when no such group exists, 2 on bad input.\n\n" +
                tools::exitCodeTable(true));
    cmd->callback([args] { runPost(*args); });
}
