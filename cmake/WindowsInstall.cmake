# What `cmake --install build/win32 --prefix DIR` gives a Windows developer:
#
#   DIR/README-Windows.txt     how a host uses the rest
#   DIR/include/linkmond.h
#   DIR/bin/linkmond.dll, linkmond.exe, linkmond-keeper.exe, linkmondctl.exe
#   DIR/lib/linkmond.def       the export list
#   DIR/lib/liblinkmond.dll.a  import library for MinGW (gcc, clang)
#   DIR/lib/linkmond.lib       import library for MSVC's link.exe
install(TARGETS linkmond RUNTIME DESTINATION bin)
install(FILES $<TARGET_LINKER_FILE:linkmond> DESTINATION lib RENAME liblinkmond.dll.a)
install(FILES ${PROJECT_SOURCE_DIR}/api/linkmond.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/api/linkmond.def DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt DESTINATION .)
foreach(tool linkmondctl linkmond_daemon linkmond_keeper_program)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()

# The MSVC import library, made from the same .def by LLVM's dlltool (lib.exe
# compatible; Debian's llvm package). For i386 it decorates each cdecl name
# with its leading underscore, as MSVC's linker looks them up.
find_program(LINKMOND_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(LINKMOND_DLLTOOL)
  set(_lm_msvc_lib ${PROJECT_BINARY_DIR}/linkmond.lib)
  add_custom_command(
    OUTPUT ${_lm_msvc_lib}
    COMMAND ${LINKMOND_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/api/linkmond.def -D linkmond.dll -l ${_lm_msvc_lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/api/linkmond.def
    COMMENT "MSVC import library linkmond.lib"
    VERBATIM)
  add_custom_target(linkmond_msvc_import ALL DEPENDS ${_lm_msvc_lib})
  install(FILES ${_lm_msvc_lib} DESTINATION lib)
else()
  message(WARNING "llvm-dlltool not found: no MSVC import library (scripts/bootstrap installs llvm)")
endif()
