// The one export macro of the library. Everything else is hidden: the build
// compiles with hidden visibility and links with an export list.
#pragma once

#if defined(_WIN32)
#if defined(LINKMOND_BUILDING)
#define LINKMOND_API extern "C" __declspec(dllexport)
#else
#define LINKMOND_API extern "C" __declspec(dllimport)
#endif
#else
#define LINKMOND_API extern "C" __attribute__((visibility("default")))
#endif
