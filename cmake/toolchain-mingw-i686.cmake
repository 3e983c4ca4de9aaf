# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(LINKMOND_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LINKMOND_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LINKMOND_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LINKMOND_MINGW_PREFIX}-windres)

# Only the target's own tree is searched for libraries and headers; host
# folders such as /usr/include would shadow mingw's headers.
set(CMAKE_FIND_ROOT_PATH /usr/${LINKMOND_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests start the .exe files through Wine.
find_program(LINKMOND_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LINKMOND_WINE})
