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

// The constant's name for a group message number, or nullptr for a number
// this module does not post (outside callers may post any number).
constexpr const char* groupMessageName(std::uint32_t message) {
    switch (message) {
    case MSG_TIME_CHANGED: return "MSG_TIME_CHANGED";
    case MSG_STATUS_CHANGED: return "MSG_STATUS_CHANGED";
    case MSG_NETWORK_UP: return "MSG_NETWORK_UP";
    case MSG_NETWORK_DOWN: return "MSG_NETWORK_DOWN";
    case MSG_ADAPTERS_CHANGED: return "MSG_ADAPTERS_CHANGED";
    default: return nullptr;
    }
}
