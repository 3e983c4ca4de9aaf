# The warnings every target of ours is built with. They turn into errors only
# where we ask for it (the developer presets and CI set LINKMOND_WERROR): a
# packager's or a user's compiler may know warnings ours does not, and that
# must not stop a release build.
option(LINKMOND_WERROR "Treat compiler warnings as errors" OFF)

add_library(linkmond_warnings INTERFACE)
target_compile_options(linkmond_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
# gcc's -Wformat=2 spares the vsnprintf forwarders (a format handed on as a
# va_list, checked at the caller through LINKMOND_PRINTF); clang's does not.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(linkmond_warnings INTERFACE -Wno-format-nonliteral)
endif()
if(LINKMOND_WERROR)
  target_compile_options(linkmond_warnings INTERFACE -Werror)
endif()
