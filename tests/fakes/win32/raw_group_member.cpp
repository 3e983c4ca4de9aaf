// A raw member on Windows: a ring, an ".alive" mutex and a wake event of its
// own, and an entry in the group's table, but nothing that reads the ring.
// die() ends the thread that holds the mutex without releasing it and
// closes the ring and the event, as the death of its process would.
#include "tests/fakes/raw_group_member.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/win32/group_layout.h"
#include "host/win32/win32_objects.h"

namespace linkmond_test {

using namespace platform::win32::groups;

namespace {
constexpr std::uint64_t kId = 0xdeadbeef;
constexpr std::uint64_t kReceiver = 0xfeedface0000beefull;
}  // namespace

struct RawGroupMember::Impl {
    std::string group;
    HANDLE ringMapping = nullptr;
    Ring* ring = nullptr;
    HANDLE wake = nullptr;
    HANDLE tableMapping = nullptr;
    GroupTable* table = nullptr;
    HANDLE lock = nullptr;
    bool ok = false;

    std::thread holder;  // holds the ".alive" mutex
    std::mutex m;
    std::condition_variable cv;
    bool held = false;    // guarded by m
    bool end = false;     // guarded by m
    bool release = true;  // guarded by m; false: abandon it

    void stopHolder(bool releaseIt) {
        {
            std::lock_guard<std::mutex> l(m);
            end = true;
            release = releaseIt;
        }
        cv.notify_all();
        if (holder.joinable()) holder.join();
    }
    void closeOwn() {
        if (ring != nullptr) UnmapViewOfFile(ring);
        if (ringMapping != nullptr) CloseHandle(ringMapping);
        if (wake != nullptr) CloseHandle(wake);
        ring = nullptr;
        ringMapping = nullptr;
        wake = nullptr;
    }
};

RawGroupMember::RawGroupMember(const std::string& group) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.group = group;
    SECURITY_ATTRIBUTES* sa = platform::win32::ownerOnlyAttributes();
    s.ringMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, sizeof(Ring), ringName(group, kId).c_str());
    if (s.ringMapping == nullptr) return;
    s.ring = static_cast<Ring*>(MapViewOfFile(s.ringMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Ring)));
    s.wake = CreateEventA(sa, FALSE, FALSE, wakeName(kReceiver).c_str());
    s.tableMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, sizeof(GroupTable), tableName(group).c_str());
    s.lock = CreateMutexA(sa, FALSE, lockName(group).c_str());
    if (s.ring == nullptr || s.wake == nullptr || s.tableMapping == nullptr || s.lock == nullptr) return;
    s.table = static_cast<GroupTable*>(MapViewOfFile(s.tableMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(GroupTable)));
    if (s.table == nullptr) return;
    initRing(*s.ring);

    const std::string alive = aliveName(group, kId);
    s.holder = std::thread([&s, alive, sa] {
        HANDLE h = CreateMutexA(sa, TRUE, alive.c_str());
        std::unique_lock<std::mutex> l(s.m);
        s.held = h != nullptr;
        s.cv.notify_all();
        s.cv.wait(l, [&] { return s.end; });
        if (h != nullptr && s.release) ReleaseMutex(h);
        // Closed either way; not released, the thread's end abandons it.
        if (h != nullptr) CloseHandle(h);
    });
    {
        std::unique_lock<std::mutex> l(s.m);
        s.cv.wait(l, [&] { return s.held || s.end; });
        if (!s.held) return;
    }
    if (WaitForSingleObject(s.lock, 5000) == WAIT_TIMEOUT) return;
    s.ok = initTable(*s.table) && addToTable(*s.table, kId, kReceiver);
    ReleaseMutex(s.lock);
}

RawGroupMember::~RawGroupMember() {
    Impl& s = *impl_;
    if (s.table != nullptr && s.lock != nullptr) {
        const DWORD rc = WaitForSingleObject(s.lock, 5000);
        if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
            removeFromTable(*s.table, kId);
            ReleaseMutex(s.lock);
        }
    }
    s.stopHolder(true);
    s.closeOwn();
    if (s.table != nullptr) UnmapViewOfFile(s.table);
    if (s.tableMapping != nullptr) CloseHandle(s.tableMapping);
    if (s.lock != nullptr) CloseHandle(s.lock);
}

bool RawGroupMember::ok() const { return impl_->ok; }

void RawGroupMember::die() {
    impl_->stopHolder(false);
    impl_->closeOwn();
}

bool RawGroupMember::entryExists() const {
    std::vector<TableEntry> members;
    if (impl_->table == nullptr || !readTable(*impl_->table, &members)) return false;
    for (const TableEntry& e : members) {
        if (e.id == kId) return true;
    }
    return false;
}

}  // namespace linkmond_test
