# Every dependency is a Debian package; scripts/bootstrap installs them.
find_package(Threads REQUIRED)

if(WIN32)
  include(cmake/WindowsDependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
# Readiness, status and watchdog notifications, and the journal's fields.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(linkmond_deps INTERFACE)
target_link_libraries(linkmond_deps INTERFACE spdlog::spdlog fmt::fmt PkgConfig::INIH Threads::Threads
                                              PkgConfig::MNL PkgConfig::SYSTEMD ${CMAKE_DL_LIBS})

find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
if(LINKMOND_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LINKMOND_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
