// Group message numbers.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t MSG_TIME_CHANGED = 0xB0001;      // "timeGroup"
inline constexpr std::uint32_t MSG_STATUS_CHANGED = 0xB0002;    // both groups
inline constexpr std::uint32_t MSG_NETWORK_UP = 0xB0003;        // "networkGroup"
inline constexpr std::uint32_t MSG_NETWORK_DOWN = 0xB0004;      // "networkGroup"
inline constexpr std::uint32_t MSG_ADAPTERS_CHANGED = 0xB0007;  // "networkGroup"
// Not a group message: the number of the queued first monitoring cycle.
inline constexpr std::uint32_t MSG_ASYNC_SCAN = 0x8000;

inline constexpr const char* NETWORK_GROUP_NAME = "networkGroup";
inline constexpr const char* TIME_GROUP_NAME = "timeGroup";
