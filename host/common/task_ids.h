// The one rule of task identifiers, for every OS's registry.
//
// A task identifier is (generation << 16) | slot: the slot of the registry
// the task holds while it lives, and the generation that slot was given when
// the task took it, so that a later task in the same slot has another
// identifier. The generation runs from 1 to 0x7FFF and then starts again at
// 1: an identifier is never 0 (the record's "no task") and stays below 2^31,
// so a host that keeps it in a signed 32-bit integer sees it positive.
#pragma once

#include <cstdint>

namespace platform::task_ids {

constexpr std::uint32_t kSlotBits = 16;
constexpr std::uint32_t kSlots = 1u << kSlotBits;
constexpr std::uint32_t kGenerationMask = 0x7FFF;
// A registry word: claim bit | (generation << 1) | in use.
constexpr std::uint32_t kClaimBit = 0x80000000u;

constexpr std::uint32_t makeId(std::uint32_t generation, std::uint32_t slot) { return generation << kSlotBits | slot; }
constexpr std::uint32_t generationOf(std::uint32_t id) { return id >> kSlotBits; }
constexpr std::uint32_t slotOf(std::uint32_t id) { return id & (kSlots - 1); }
// Whether id can be one of ours at all (before asking the registry).
constexpr bool wellFormed(std::uint32_t id) { return generationOf(id) != 0 && generationOf(id) <= kGenerationMask; }
// The generation a slot whose word is `word` (claim bit clear) gives next.
constexpr std::uint32_t nextGeneration(std::uint32_t word) {
    const std::uint32_t gen = ((word >> 1) + 1) & kGenerationMask;
    return gen == 0 ? 1 : gen;  // generation 0 would make identifier 0 possible
}
// The word of a slot in use by the task of that generation.
constexpr std::uint32_t inUseWord(std::uint32_t generation) { return generation << 1 | 1; }

}  // namespace platform::task_ids
