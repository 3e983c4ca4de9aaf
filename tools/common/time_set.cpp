/*
 * Turns a typed date and time into a change of the system clock and says on the two streams what
 * it did. The text is parsed first, then the shared record must exist and open, since its two
 * offsets link local time to UTC. Both times are printed before the dry run and the synchronised
 * clock are looked at, so the user sees them even when nothing gets set. Only after those checks
 * does the local time go to the library.
 */
#include "tools/common/time_set.h"

#include <cstdint>

#include "host/runtime.h"
#include "platform/base.h"
#include "platform/clock_state.h"
#include "platform/strings.h"
#include "state/shared_net_info.h"
#include "time/local_time.h"

namespace tools {

namespace {

// to_string brings the minus itself, so only the plus is added: 3600 gives "+3600 s", -3600 gives
// "-3600 s" and 0 gives "+0 s".
std::string signedSeconds(std::int64_t s) { return (s >= 0 ? "+" : "") + std::to_string(s) + " s"; }

}  // namespace

int runTimeSet(const TimeSetRequest& request, std::ostream& out, std::ostream& err) {
    chTime wanted;
    if (!chTime::parse(request.text, &wanted)) {
        err << "linkmondctl time set: \"" << chEscapeText(request.text) << "\" is not a time; use \"YYYY-MM-DD "
            << "HH:MM:SS[.mmm]\" (" << (request.utc ? "UTC" : "local time") << ")\n";
        return 2;
    }
    std::string why;
    if (!recordExists(&why)) {
        err << "linkmondctl: " << chEscapeText(why) << '\n';
        return 1;
    }
    SharedNetInfo* info = getSharedNetInfo();
    if (info == nullptr) {
        err << "linkmondctl: cannot open the shared record "
            << chEscapeText(platform::runtimeObjectName(SHARED_NET_INFO_NAME)) << '\n';
        return 1;
    }
    const std::int32_t zone = loadSharedField(info->zoneOffsetSeconds);
    const std::int32_t extra = loadSharedField(info->extraOffsetSeconds);
    // As the library adds them: 32-bit, wrapping.
    const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(zone) + static_cast<std::uint32_t>(extra));
    // With a zone of 3600 and an extra of 3600 the shift is 7200 seconds: a local 12:00:00 becomes
    // a system time of 10:00:00.
    const chTime shift(0, 0, 0, 0, 0, sum, 0);
    const chTime system = request.utc ? wanted : wanted - shift;
    const chTime local = system + shift;
    out << "system time to set: " << system.toString() << " UTC\n"
        << "local time:         " << local.toString() << " (zone offset " << signedSeconds(zone) << ", extra offset "
        << signedSeconds(extra) << ")\n";
    // Comes before the synchronisation check, so a dry run returns 0 on a synchronised clock too,
    // with or without force.
    if (request.dryRun) {
        out << "dry run: the clock was not changed\n";
        return 0;
    }
    if (platform::clockSync() == platform::ClockSync::Synchronised && !request.force) {
        err << "linkmondctl time set: the system clock is kept synchronised (the kernel reports its error under "
               "16 s), so a time source would fight the change; nothing was set. Use --force to set it all the "
               "same\n";
        return 1;
    }
    // The library announces the change whatever the clock did; its result
    // says whether the clock really moved.
    const bool moved = local_time::timeSetLocalTime(local);
    if (!moved) {
#if defined(_WIN32)
        constexpr const char* kPrivilege = "the privilege to change the system time";
#else
        constexpr const char* kPrivilege = "CAP_SYS_TIME";
#endif
        err << "linkmondctl time set: the system refused to set the clock (it needs " << kPrivilege
            << "); the clock did not change, but the change was announced to timeGroup all the same\n";
        return 1;
    }
    out << "local time now:     " << local_time::timeGetLocalTime().toString() << '\n';
    return 0;
}

}  // namespace tools
