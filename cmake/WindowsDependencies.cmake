# The same Debian packages, used from their sources for the mingw build:
# spdlog, fmt, CLI11 and nlohmann-json header-only, googletest compiled from
# the sources of Debian's googletest package. inih has no mingw build; the
# Windows configuration reader is the system's profile API instead.

# Only these header folders go on the include path: /usr/include as a whole
# would shadow mingw's own C library and Windows headers.
set(LINKMOND_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${LINKMOND_HOST_HEADERS})
foreach(dir spdlog fmt CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  if(NOT EXISTS ${LINKMOND_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${LINKMOND_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(linkmond_host_headers INTERFACE)
target_include_directories(linkmond_host_headers SYSTEM INTERFACE ${LINKMOND_HOST_HEADERS})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE linkmond_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# Debian's spdlog is configured for the external fmt (tweakme.h).
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_link_libraries(CLI11::CLI11 INTERFACE linkmond_host_headers)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE linkmond_host_headers)

add_library(linkmond_deps INTERFACE)
target_link_libraries(linkmond_deps INTERFACE spdlog::spdlog fmt::fmt Threads::Threads
                                              ws2_32 iphlpapi advapi32)
# Windows 10 declarations (GetSystemTimePreciseAsFileTime, the thread
# description); Wine 8 has them. UNICODE stays off: the module's texts are
# narrow.
# __USE_MINGW_ANSI_STDIO: printf and friends with C99 conversions (%zu,
# %lld), as on Linux, instead of the system C library's.
target_compile_definitions(linkmond_deps INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                   __USE_MINGW_ANSI_STDIO=1)

# Everything is linked statically against libgcc, libstdc++ and winpthread,
# so the DLL and the programs import Windows system DLLs only.
add_link_options(-static -static-libgcc -static-libstdc++)

if(LINKMOND_BUILD_TESTS)
  set(_lm_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_lm_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "${_lm_gtest_src} is missing: run scripts/bootstrap (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${_lm_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
