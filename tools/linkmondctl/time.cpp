// linkmondctl time: prints local time (system time plus the record's
// offsets); linkmondctl time set <time> sets it and announces the change.
#include <iostream>
#include <memory>
#include <string>

#include "platform/base.h"
#include "platform/strings.h"
#include "time/local_time.h"
#include "tools/linkmondctl/commands.h"

namespace {

// Both read the record's offsets: without the record they would answer from
// the initial ones as if they were this machine's.
void runShow() {
    requireRecord();
    std::cout << local_time::timeGetLocalTime().toString() << '\n';
}

void runSet(const std::string& text) {
    chTime wanted;
    if (!chTime::parse(text, &wanted)) {
        std::cerr << "linkmondctl time set: \"" << chEscapeText(text)
                  << "\" is not a time; use \"YYYY-MM-DD HH:MM:SS[.mmm]\" (local time)\n";
        throw CLI::RuntimeError(2);
    }
    requireRecord();
    // The module announces the change whatever the clock did; a person or a
    // script wants to know whether it really moved.
    if (!local_time::timeSetLocalTime(wanted)) {
#if defined(_WIN32)
        constexpr const char* kPrivilege = "the privilege to change the system time";
#else
        constexpr const char* kPrivilege = "CAP_SYS_TIME";
#endif
        std::cerr << "linkmondctl time set: the system clock did not change (setting it needs " << kPrivilege
                  << "); the change was announced to timeGroup all the same\n";
        throw CLI::RuntimeError(1);
    }
    std::cout << local_time::timeGetLocalTime().toString() << '\n';
}

}  // namespace

void addTimeCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("time", "Print the local time, or set it");
    cmd->callback([cmd] {
        if (cmd->get_subcommands().empty()) runShow();
    });
    auto* set = cmd->add_subcommand("set", "Set the system clock so that local time becomes <time>");
    auto text = std::make_shared<std::string>();
    set->add_option("time", *text, "\"YYYY-MM-DD HH:MM:SS[.mmm]\" or with T between date and time")->required();
    set->callback([text] { runSet(*text); });
}
