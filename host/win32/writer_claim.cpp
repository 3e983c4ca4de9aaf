// Writer claims and "still named" on Windows.
//
// A claim is a small pagefile-backed mapping "<name>.writer" holding the
// holder's process id and task. The mapping lives while any process has a
// handle on it; the process id says whether its holder still runs, so a
// holder that died (however it died) holds nothing. Taking and dropping the
// claim are compare-and-swap steps on the process id. Within the process,
// a list of the names held says which claim object holds one: the process
// id alone cannot tell two claim objects of one process apart.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "host/named_object.h"
#include "host/runtime.h"
#include "host/win32/win32_objects.h"

namespace w = platform::win32;

namespace {

struct ClaimRecord {
    std::atomic<std::uint32_t> processId;  // 0: nobody
    std::atomic<std::uint32_t> taskId;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

bool processRuns(std::uint32_t pid) {
    if (pid == 0) return false;
    if (pid == GetCurrentProcessId()) return true;
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (p == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // runs, as another user
    const bool runs = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return runs;
}

std::string describe(std::uint32_t pid, std::uint32_t task) {
    char text[80];
    std::snprintf(text, sizeof text, "process %lu (task 0x%08lx)", static_cast<unsigned long>(pid),
                  static_cast<unsigned long>(task));
    return text;
}

std::mutex g_heldMutex;
// The claims this process holds, by full object name; guarded by g_heldMutex.
std::set<std::string>& heldHere() {
    static auto* held = new std::set<std::string>;  // never destroyed: claims may outlive statics
    return *held;
}

}  // namespace

struct chNamedObjectWriter::Impl {
    HANDLE mapping = nullptr;
    ClaimRecord* record = nullptr;
    std::string fullName;
};

chNamedObjectWriter::chNamedObjectWriter() : impl_(std::make_unique<Impl>()) {}
chNamedObjectWriter::~chNamedObjectWriter() { Release(); }

bool chNamedObjectWriter::IsHeld() const {
    return impl_->record != nullptr && impl_->record->processId.load() == GetCurrentProcessId();
}

bool chNamedObjectWriter::Claim(const std::string& name, std::uint32_t taskId, std::string* why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    why->clear();
    if (IsHeld()) return true;
    Release();
    if (!platform::ensureRuntimeDirectory(why)) return false;
    const std::string fullName = w::objectName(name + ".writer");
    std::lock_guard<std::mutex> held(g_heldMutex);
    bool existed = false;
    w::Refusal cause{};
    HANDLE handle = nullptr;
    void* view = w::mapSharedObject(fullName, sizeof(ClaimRecord), false, &existed, &cause, why, &handle);
    if (view == nullptr) return false;
    auto* record = static_cast<ClaimRecord*>(view);
    const std::uint32_t self = GetCurrentProcessId();
    for (;;) {
        std::uint32_t holder = record->processId.load();
        if (holder != 0 && holder != self && processRuns(holder)) {
            *why = platform::runtimeDirectory() + "\\" + name + " is written already by " +
                   describe(holder, record->taskId.load());
            UnmapViewOfFile(view);
            CloseHandle(handle);
            return false;
        }
        if (holder == self && heldHere().count(fullName) != 0) {
            // Another claim object of this process holds it.
            *why = platform::runtimeDirectory() + "\\" + name + " is written already by " +
                   describe(self, record->taskId.load());
            UnmapViewOfFile(view);
            CloseHandle(handle);
            return false;
        }
        if (holder == self) break;  // left by a claim of ours that is gone
        if (record->processId.compare_exchange_strong(holder, self)) break;
    }
    record->taskId.store(taskId);
    heldHere().insert(fullName);
    impl_->mapping = handle;
    impl_->record = record;
    impl_->fullName = fullName;
    return true;
}

void chNamedObjectWriter::Release() {
    if (impl_->record == nullptr) return;
    std::lock_guard<std::mutex> held(g_heldMutex);
    heldHere().erase(impl_->fullName);
    std::uint32_t self = GetCurrentProcessId();
    impl_->record->processId.compare_exchange_strong(self, 0);
    UnmapViewOfFile(impl_->record);
    CloseHandle(impl_->mapping);
    impl_->record = nullptr;
    impl_->mapping = nullptr;
}

NamedObjectWriterInfo GetNamedObjectWriter(const std::string& name) {
    NamedObjectWriterInfo info;
    std::string why;
    if (!platform::ensureRuntimeDirectory(&why)) return info;
    bool existed = false;
    w::Refusal cause{};
    HANDLE handle = nullptr;
    void* view =
        w::mapSharedObject(w::objectName(name + ".writer"), sizeof(ClaimRecord), true, &existed, &cause, &why, &handle);
    if (view == nullptr) return info;
    const auto* record = static_cast<const ClaimRecord*>(view);
    const std::uint32_t pid = record->processId.load();
    if (processRuns(pid)) {
        info.held = true;
        info.processId = pid;
        info.taskId = record->taskId.load();
        info.byThisProcess = pid == GetCurrentProcessId();
    }
    UnmapViewOfFile(view);
    CloseHandle(handle);
    return info;
}

// A pagefile-backed mapping cannot be removed or replaced while anyone maps
// it: the memory handed out is always the object its name reaches.
bool chNamedObjectManager::IsStillNamed(const std::string&, const void*) { return true; }

// A mapping backed by the paging file keeps its size while it is mapped.
chNamedObjectManager::Extent chNamedObjectManager::RestoreIfShrunk(const std::string&, void*, int) {
    return Extent::Intact;
}
