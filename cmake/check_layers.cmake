# Run by the test layers_enforced: builds every probe (a source including a header its layer may
# not use) and expects each to fail on exactly that include.
#   cmake -DBUILD_DIR=<build> -DPROBES=<name>=<header>;... -P check_layers.cmake
set(targets "")
foreach(probe ${PROBES})
  string(REGEX REPLACE "=.*" "" name "${probe}")
  list(APPEND targets ${name})
endforeach()
list(LENGTH targets count)
if(count EQUAL 0)
  message(FATAL_ERROR "no probes: every layer may use every other, nothing is checked")
endif()

# One build of all of them; -k 0 goes on past each failure.
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${targets} -- -k 0
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)

set(leaks "")
foreach(probe ${PROBES})
  string(REGEX REPLACE "=.*" "" name "${probe}")
  string(REGEX REPLACE "^[^=]*=" "" header "${probe}")
  string(REGEX REPLACE "([.+])" "\\\\\\1" header_pattern "${header}")
  if(NOT output MATCHES "${name}\\.cpp:1:[0-9]+: fatal error: ${header_pattern}: No such file")
    list(APPEND leaks "${name} (${header})")
  endif()
endforeach()

if(result EQUAL 0 OR leaks)
  list(JOIN leaks "\n  " leak_lines)
  message(FATAL_ERROR "an include across the layers is not refused:\n  ${leak_lines}\n"
                      "build output:\n${output}")
endif()
message(STATUS "${count} includes across the layers, each refused by the build")
