// Refusals of the runtime scope and of the objects in it, kept and logged
// alike on every OS: the last one's text is kept for the tools, which report
// it in their own words (platform::lastRuntimeRefusal), and each cause is
// logged the first time only, since a refused object is tried again on every
// use. Internal to the platform layer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

namespace platform::refusals {

// Keeps text as the last refusal and logs it (module "NamedObject") unless
// *logged is set already; sets it.
void keep(std::atomic<bool>* logged, const std::string& text);

// Keeps text as the last refusal without logging it: a reason only the
// tools' own wording needs.
void note(const std::string& text);

// One log line per cause and process. Cause is an OS layer's enumeration of
// its causes, the last of which is Count.
template <typename Cause>
void reportOnce(Cause cause, const std::string& text) {
    static std::array<std::atomic<bool>, static_cast<std::size_t>(Cause::Count)> logged{};
    keep(&logged[static_cast<std::size_t>(cause)], text);
}

}  // namespace platform::refusals
