// linkmondctl time: prints local time (system time plus the record's
// offsets); linkmondctl time set <time> sets it and announces the change.
#include <iostream>
#include <memory>
#include <string>

#include "platform/base.h"
#include "platform/strings.h"
#include "time/local_time.h"
#include "tools/common/time_set.h"
#include "tools/linkmondctl/commands.h"

namespace {

// Without the record the offsets would be the initial ones, shown as if they
// were this machine's: no record, no answer (and none is created).
void runShow() {
    if (std::string why; !tools::recordExists(&why)) {
        std::cerr << "linkmondctl: " << chEscapeText(why) << '\n';
        throw CLI::RuntimeError(1);
    }
    requireRecord();
    std::cout << local_time::timeGetLocalTime().toString() << '\n';
}

}  // namespace

void addTimeCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("time", "Print the local time, or set it");
    cmd->callback([cmd] {
        if (cmd->get_subcommands().empty()) runShow();
    });
    auto* set = cmd->add_subcommand("set", "Set the system clock so that local time becomes <time>");
    auto request = std::make_shared<tools::TimeSetRequest>();
    set->add_option("time", request->text, "\"YYYY-MM-DD HH:MM:SS[.mmm]\" or with T between date and time")->required();
    set->add_flag("--utc", request->utc, "The time given is UTC (the system time), not local time");
    set->add_flag("--dry-run", request->dryRun, "Show what would be set and set nothing");
    set->add_flag("--force", request->force, "Set the clock even when a time source keeps it synchronised");
    set->callback([request] {
        const int status = tools::runTimeSet(*request, std::cout, std::cerr);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}
