// The shared objects of a thread group on Windows, as every process of the
// runtime scope sees them. Internal to the Windows layer (and its tests).
//
// A group is a pagefile-backed mapping, its member table, named
// "<scope>.group.<name>", with a mutex "<scope>.group.<name>.lock" that
// writers of the table hold. Each member has:
//   - a mapping "<scope>.group.<name>.m-<16 hex>": a ring of packets that
//     every poster writes into and only the member reads;
//   - a mutex of the same name plus ".alive", held by its process's receiver
//     thread for as long as it is a member. A poster that can take it finds
//     the member gone; WAIT_ABANDONED says its process died;
//   - the auto-reset event "<object prefix>-groups-rx-<16 hex>" of its
//     process's receiver thread, which posters set after writing.
// All are created with a security descriptor that gives the owner alone any
// access; an existing object of another owner is refused.
//
// The ring is a bounded multi-producer queue (each slot carries a sequence
// number that says whose turn it is), so posting never waits for a lock:
// a poster claims a position, writes, and publishes; a full ring refuses the
// message. Positions are claimed in order, so the messages of one poster
// arrive in the order it posted them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/common/group_wire.h"
#include "host/settings.h"
#include "host/win32/win32_objects.h"

namespace platform::win32::groups {

using platform::win32::objectName;

constexpr std::uint32_t kTableMagic = 0x54474d4c;  // "LMGT"
constexpr std::uint32_t kRingMagic = 0x52474d4c;   // "LMGR"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kMaxMembers = 64;  // per group
// Per member: a burst of 10,000 posts fits, as on Linux (512 KiB a ring).
constexpr std::uint32_t kRingSlots = 16384;
static_assert((kRingSlots & (kRingSlots - 1)) == 0, "ring positions wrap by masking");

// 32-bit atomics only: they are lock-free and address-free on i686, as
// memory shared between processes needs.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct MemberSlot {
    std::atomic<std::uint32_t> used;  // 1 when the slot names a member
    std::atomic<std::uint32_t> idLow;
    std::atomic<std::uint32_t> idHigh;
    std::atomic<std::uint32_t> receiverLow;  // its process's receiver (the wake event's name)
    std::atomic<std::uint32_t> receiverHigh;
    std::uint32_t reserved[3];
};

struct GroupTable {
    std::atomic<std::uint32_t> magic;  // set last when the table is first made
    std::uint32_t version;
    std::atomic<std::uint32_t> seq;      // odd while a writer (under the lock) changes the slots
    std::atomic<std::uint32_t> members;  // slots in use
    std::atomic<std::uint32_t> epoch;    // +1 each time the group comes into being
    std::uint32_t reserved[3];
    MemberSlot slots[kMaxMembers];
};

struct RingSlot {
    std::atomic<std::uint32_t> seq;  // position + 1: published; position: free for that position's writer
    std::uint8_t packet[group_wire::kPacketSize];
    std::uint32_t reserved;
};
static_assert(sizeof(RingSlot) == 32);

struct Ring {
    std::atomic<std::uint32_t> magic;  // set last when the member made it
    std::uint32_t version;
    std::uint32_t slots;
    std::uint32_t reserved0;
    alignas(64) std::atomic<std::uint32_t> tail;  // the next position a poster claims
    alignas(64) std::atomic<std::uint32_t> head;  // the next position the member reads
    alignas(64) RingSlot ring[kRingSlots];
};

// The objects' names in the current runtime scope.
inline std::string tableName(const std::string& group) { return objectName("group." + group); }
inline std::string lockName(const std::string& group) { return tableName(group) + ".lock"; }
inline std::string ringName(const std::string& group, std::uint64_t id) {
    return tableName(group) + "." + group_wire::memberName(id);
}
inline std::string aliveName(const std::string& group, std::uint64_t id) { return ringName(group, id) + ".alive"; }
// Not in the scope: one receiver serves its process's memberships of every
// scope, and its random id alone keeps the name apart.
inline std::string wakeName(std::uint64_t receiver) {
    return runtimeSettings().objectPrefix + ("-groups-rx-" + group_wire::memberName(receiver).substr(2));
}

inline std::uint64_t join64(std::uint32_t low, std::uint32_t high) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Lock held. Brackets a change of the slots for the lock-free readers; a
// change left half-done by a writer that died is closed by the next one.
template <typename F>
void writeTable(GroupTable& t, F&& change) {
    const std::uint32_t s = t.seq.load(std::memory_order_relaxed) | 1u;
    t.seq.store(s, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    change();
    t.seq.store(s + 1, std::memory_order_release);
}

struct TableEntry {
    std::uint64_t id;
    std::uint64_t receiver;
};

// The members of the table, read without the lock; false when a writer kept
// changing it (or died half-way) through every try.
inline bool readTable(const GroupTable& t, std::vector<TableEntry>* out) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint32_t before = t.seq.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            std::this_thread::yield();
            continue;
        }
        out->clear();
        for (const MemberSlot& s : t.slots) {
            if (s.used.load(std::memory_order_relaxed) == 0) continue;
            out->push_back({join64(s.idLow.load(std::memory_order_relaxed), s.idHigh.load(std::memory_order_relaxed)),
                            join64(s.receiverLow.load(std::memory_order_relaxed),
                                   s.receiverHigh.load(std::memory_order_relaxed))});
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.seq.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

// Lock held. Clears the slot of that member; false when it was not there.
inline bool removeFromTable(GroupTable& t, std::uint64_t id) {
    for (MemberSlot& s : t.slots) {
        if (s.used.load(std::memory_order_relaxed) == 0) continue;
        if (join64(s.idLow.load(std::memory_order_relaxed), s.idHigh.load(std::memory_order_relaxed)) != id) continue;
        writeTable(t, [&] {
            s.used.store(0, std::memory_order_relaxed);
            t.members.store(t.members.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        });
        return true;
    }
    return false;
}

// Lock held. Makes a fresh table usable; false for a table of another
// layout.
inline bool initTable(GroupTable& t) {
    if (t.magic.load(std::memory_order_acquire) == kTableMagic) return t.version == kLayoutVersion;
    t.version = kLayoutVersion;
    t.magic.store(kTableMagic, std::memory_order_release);
    return true;
}

// Lock held. Puts a member in a free slot; false when the group is full.
inline bool addToTable(GroupTable& t, std::uint64_t id, std::uint64_t receiver) {
    for (MemberSlot& s : t.slots) {
        if (s.used.load(std::memory_order_relaxed) != 0) continue;
        writeTable(t, [&] {
            // The first member brings a new group into being.
            if (t.members.load(std::memory_order_relaxed) == 0) {
                t.epoch.store(t.epoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            }
            s.idLow.store(static_cast<std::uint32_t>(id), std::memory_order_relaxed);
            s.idHigh.store(static_cast<std::uint32_t>(id >> 32), std::memory_order_relaxed);
            s.receiverLow.store(static_cast<std::uint32_t>(receiver), std::memory_order_relaxed);
            s.receiverHigh.store(static_cast<std::uint32_t>(receiver >> 32), std::memory_order_relaxed);
            s.used.store(1, std::memory_order_relaxed);
            t.members.store(t.members.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        });
        return true;
    }
    return false;
}

// A member makes its ring before it enters the table.
inline void initRing(Ring& r) {
    r.version = kLayoutVersion;
    r.slots = kRingSlots;
    for (std::uint32_t i = 0; i < kRingSlots; ++i) r.ring[i].seq.store(i, std::memory_order_relaxed);
    r.tail.store(0, std::memory_order_relaxed);
    r.head.store(0, std::memory_order_relaxed);
    r.magic.store(kRingMagic, std::memory_order_release);
}

// What a poster's write into a ring came to.
enum class Enqueue { Queued, Full };

// Claims the next position, writes the packet and publishes it. Never waits.
inline Enqueue enqueue(Ring& r, const std::uint8_t (&packet)[group_wire::kPacketSize]) {
    std::uint32_t pos = r.tail.load(std::memory_order_relaxed);
    for (;;) {
        RingSlot& slot = r.ring[pos & (kRingSlots - 1)];
        const std::uint32_t seq = slot.seq.load(std::memory_order_acquire);
        const auto dif = static_cast<std::int32_t>(seq - pos);
        if (dif == 0) {
            if (r.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (dif < 0) {
            return Enqueue::Full;
        } else {
            pos = r.tail.load(std::memory_order_relaxed);
        }
    }
    RingSlot& slot = r.ring[pos & (kRingSlots - 1)];
    for (std::size_t i = 0; i < group_wire::kPacketSize; ++i) slot.packet[i] = packet[i];
    // The member may have skipped this slot as abandoned meanwhile (a poster
    // that stalls here for long): then the message counts as lost.
    std::uint32_t expected = pos;
    return slot.seq.compare_exchange_strong(expected, pos + 1, std::memory_order_release) ? Enqueue::Queued
                                                                                          : Enqueue::Full;
}

}  // namespace platform::win32::groups
