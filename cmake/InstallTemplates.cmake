# Runs inside `cmake --install` (see Install.cmake): makes each template for
# the prefix being installed to and installs the result. LM_TEMPLATES holds
# "source|destination relative to the prefix|installed name" entries.
foreach(dir BINDIR SBINDIR LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${LM_${dir}}")
    set(LM_FULL_${dir} "${LM_${dir}}")
  else()
    set(LM_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${LM_${dir}}")
  endif()
endforeach()
set(LM_PREFIX "${CMAKE_INSTALL_PREFIX}")

# One work folder per prefix: a package build and a plain install may run at
# the same time from one build tree.
string(MD5 _lm_prefix_key "${CMAKE_INSTALL_PREFIX}")
set(_lm_out "${LM_WORK_DIR}/${_lm_prefix_key}")

foreach(entry IN LISTS LM_TEMPLATES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 destination)
  list(GET parts 2 name)
  configure_file("${source}" "${_lm_out}/${name}" @ONLY)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${_lm_out}/${name}")
endforeach()
