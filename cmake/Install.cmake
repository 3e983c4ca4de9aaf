# What `cmake --install` puts on a machine; debian/ packages the same tree.
#
# The files that name installed paths (the systemd unit, the pkg-config file)
# are made when the install runs, so that they name the prefix actually
# installed to: `cmake --install --prefix P`, and the packages' /usr, both
# get their own.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Relative paths are under the prefix; Debian's packages give /lib/systemd/system.
set(LINKMOND_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "Where the systemd unit is installed")

target_include_directories(linkmond INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

target_include_directories(linkmond_client INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Two export sets: the module library and the client library are packaged
# apart, and each one's CMake files must name only what its package holds.
install(TARGETS linkmond EXPORT linkmondTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS linkmond_client EXPORT linkmondClientTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/api/linkmond.h ${PROJECT_SOURCE_DIR}/api/linkmond.hpp
              ${PROJECT_SOURCE_DIR}/client/linkmond-client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET linkmondctl)
  install(TARGETS linkmondctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET linkmond_daemon)
  # The field keeper beside the daemon, which runs it from there.
  install(TARGETS linkmond_daemon linkmond_keeper_program RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# --- Files made for the prefix at install time -----------------------------
set(LINKMOND_INSTALL_TEMPLATES
    "${PROJECT_SOURCE_DIR}/packaging/linkmond.service.in|${LINKMOND_SYSTEMD_UNITDIR}|linkmond.service"
    "${PROJECT_SOURCE_DIR}/packaging/linkmond.pc.in|${CMAKE_INSTALL_LIBDIR}/pkgconfig|linkmond.pc"
    "${PROJECT_SOURCE_DIR}/packaging/linkmond-client.pc.in|${CMAKE_INSTALL_LIBDIR}/pkgconfig|linkmond-client.pc")
install(CODE "
  set(LM_TEMPLATES \"${LINKMOND_INSTALL_TEMPLATES}\")
  set(LM_WORK_DIR \"${PROJECT_BINARY_DIR}/install-templates\")
  set(LM_VERSION \"${PROJECT_VERSION}\")
  set(LM_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(LM_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(LM_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(LM_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallTemplates.cmake\")
")

# --- Files installed as they are -------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linkmond.sysusers
        DESTINATION lib/sysusers.d RENAME linkmond.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linkmondctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME linkmondctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linkmondctl.zsh-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _linkmondctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linkmondctl.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Manual pages, from scdoc ----------------------------------------------
find_program(SCDOC_PROGRAM scdoc)
if(SCDOC_PROGRAM)
  set(_lm_man_outputs "")
  foreach(page linkmond.8 linkmond-keeper.8 linkmondctl.1)
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    set(source ${PROJECT_SOURCE_DIR}/doc/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "'${SCDOC_PROGRAM}' < '${source}' | gzip -9n > '${output}'"
      DEPENDS ${source}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND _lm_man_outputs ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(linkmond_man ALL DEPENDS ${_lm_man_outputs})
else()
  message(WARNING "scdoc not found: the manual pages are neither built nor installed (scripts/bootstrap installs it)")
endif()

# --- The CMake packages ----------------------------------------------------
# find_package(linkmond-client) gives linkmond::client;
# find_package(linkmond) gives linkmond::linkmond, and linkmond::client too
# where the client's files are installed beside it.
foreach(package linkmond linkmond-client)
  if(package STREQUAL "linkmond")
    set(export linkmondTargets)
  else()
    set(export linkmondClientTargets)
  endif()
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  install(EXPORT ${export} NAMESPACE linkmond:: DESTINATION ${dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/${package}Config.cmake.in
                                ${PROJECT_BINARY_DIR}/${package}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${package}Config.cmake ${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
          DESTINATION ${dir})
endforeach()
