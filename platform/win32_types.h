// The handful of Win32 scalar type names that the adapter-table and device
// declarations use. On Windows they come from the system's headers; elsewhere
// they are fixed-width stand-ins with the same sizes as on Windows (DWORD and
// ULONG are 32 bits everywhere, also where a C long is 64).
#pragma once

#if defined(_WIN32)
// Winsock 2 must come before windows.h, which would otherwise bring in the
// old Winsock 1 declarations that clash with it.
#include <winsock2.h>
#include <windows.h>
#else
#include <cstdint>

using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LPDWORD = DWORD*;
using PVOID = void*;
using LPVOID = void*;
using LPCSTR = const char*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Result codes, in the Win32 numbering.
inline constexpr ULONG NO_ERROR = 0;
inline constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr ULONG ERROR_GEN_FAILURE = 31;
inline constexpr ULONG ERROR_NOT_SUPPORTED = 50;
inline constexpr ULONG ERROR_INVALID_PARAMETER = 87;
inline constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
inline constexpr ULONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr ULONG ERROR_NO_DATA = 232;
#endif
