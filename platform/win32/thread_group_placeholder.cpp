// PLACEHOLDER until the Windows group transport exists: no group can be
// joined (JoinThreadGroup fails and says so) and no post reaches anyone
// (OpenThreadGroup finds no group). The library links and runs; every group
// notification is simply not delivered. While this file exists,
// tests/wine/CMakeLists.txt disables the scenario that needs groups.
#include "platform/thread_group.h"


namespace {
constexpr const char* kNoTransport = "thread groups are not available on Windows yet (no group transport)";
}

struct chThreadGroupSnap::Impl {};
struct chThreadGroupMember::Impl {};

chThreadGroupSnap::chThreadGroupSnap() : impl_(std::make_unique<Impl>()) {}
chThreadGroupSnap::~chThreadGroupSnap() = default;
int chThreadGroupSnap::IsThreadGroupAlive() { return 0; }
int chThreadGroupSnap::OpenThreadGroup(const std::string&) { return 0; }
int chThreadGroupSnap::PostGroupMessage(std::uint32_t, std::uint32_t, std::int32_t) { return -1; }

chThreadGroupMember::chThreadGroupMember() = default;
chThreadGroupMember::~chThreadGroupMember() = default;
bool chThreadGroupMember::JoinThreadGroup(const std::string&, Callback, std::string* errorText) {
    if (errorText != nullptr) *errorText = kNoTransport;
    return false;
}
void chThreadGroupMember::LeaveThreadGroup() {}
bool chThreadGroupMember::IsJoined() const { return false; }
std::string chThreadGroupMember::GroupName() const { return ""; }
