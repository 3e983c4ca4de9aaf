# What `cmake --install` puts on a machine, and the Debian package made of it.
#
# The files that name installed paths (the systemd unit, the pkg-config file)
# are made when the install runs, so that they name the prefix actually
# installed to: `cmake --install --prefix P`, and CPack's /usr, both get
# their own.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(linkmond INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

target_include_directories(linkmond_client INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS linkmond linkmond_client EXPORT linkmondTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/api/linkmond.h ${PROJECT_SOURCE_DIR}/api/linkmond.hpp
              ${PROJECT_SOURCE_DIR}/client/linkmond-client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET linkmondctl)
  install(TARGETS linkmondctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET linkmond_daemon)
  install(TARGETS linkmond_daemon RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# --- Files made for the prefix at install time -----------------------------
set(LINKMOND_INSTALL_TEMPLATES
    "${PROJECT_SOURCE_DIR}/packaging/linkmond.service.in|lib/systemd/system|linkmond.service"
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
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Manual pages, from scdoc ----------------------------------------------
find_program(SCDOC_PROGRAM scdoc)
if(SCDOC_PROGRAM)
  set(_lm_man_outputs "")
  foreach(page linkmond.8 linkmondctl.1)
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

# --- The CMake package: find_package(linkmond) -----------------------------
set(LINKMOND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/linkmond)
install(EXPORT linkmondTargets NAMESPACE linkmond:: DESTINATION ${LINKMOND_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/linkmondConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/linkmondConfig.cmake
                              INSTALL_DESTINATION ${LINKMOND_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/linkmondConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/linkmondConfig.cmake ${PROJECT_BINARY_DIR}/linkmondConfigVersion.cmake
        DESTINATION ${LINKMOND_CMAKE_DIR})

# --- The Debian package: cpack --preset deb --------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME linkmond)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network-monitoring service with a shared status record")
set(CPACK_PACKAGE_DESCRIPTION
    "Linkmond watches the machine's network adapters, publishes the current adapter's address, DNS servers and link state in a shared record that every local program can read, and announces changes to thread groups.")
set(CPACK_PACKAGE_CONTACT "Linkmond maintainers <linkmond@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
include(CPack)
