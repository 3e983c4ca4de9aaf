# The daemon on Linux hears its group through liblinkmond-client, and the
# loaded library runs the runtime's threads, services and groups: its binary
# must define none of the functions and objects that those members of the
# runtime's archive define (their strong symbols; inline functions of shared
# headers are weak and may be in both).
#
#   cmake -DNM=nm -DBINARY=linkmond -DARCHIVE=liblinkmond_host.a \
#         -DMEMBERS=thread.cpp.o,thread_group.cpp.o -P daemon_runs_no_group_framework.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var NM BINARY ARCHIVE MEMBERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(nm_lines file out)
  execute_process(COMMAND ${NM} --defined-only -A ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" MEMBERS "${MEMBERS}")

# "archive:member:address kind name" for each symbol of each member.
nm_lines(${ARCHIVE} lines)
set(framework "")
set(seen "")
foreach(line IN LISTS lines)
  if(line MATCHES ":([^:]+):[0-9a-fA-F]+ [TDBR] (.+)$")
    if(CMAKE_MATCH_1 IN_LIST MEMBERS)
      list(APPEND framework "${CMAKE_MATCH_2}")
      list(APPEND seen "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES seen)
foreach(member IN LISTS MEMBERS)
  if(NOT member IN_LIST seen)
    message(FATAL_ERROR "${ARCHIVE} has no member ${member} with symbols: the check would hold nothing")
  endif()
endforeach()
list(REMOVE_DUPLICATES framework)
list(LENGTH framework count)

# "binary:address kind name": any kind, a weak copy of a framework function
# counts too.
nm_lines(${BINARY} lines)
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES ":[0-9a-fA-F]+ [A-Za-z] (.+)$" AND CMAKE_MATCH_1 IN_LIST framework)
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(found)
  list(LENGTH found n)
  string(REPLACE ";" "\n  " shown "${found}")
  message(FATAL_ERROR "${BINARY} carries ${n} symbols of the runtime's framework (${MEMBERS}):\n  ${shown}")
endif()
message(STATUS "${BINARY}: none of the ${count} symbols of ${MEMBERS}")
