# The shared library's dynamic symbols: its soname is libkova.so.0 and it
# defines the C interface's kova_ functions and nothing else.
#   cmake -DLIBRARY=... -DREADELF=... -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} --wide --dyn-syms ${LIBRARY} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
execute_process(COMMAND ${READELF} --dynamic ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "Library soname: \\[libkova\\.so\\.0\\]")
  message(FATAL_ERROR "soname is not libkova.so.0:\n${dynamic}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name; defined symbols have a section
  # number, undefined ones UND.
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK) +[A-Z]+ +([0-9]+) +([^ ]+)")
    list(APPEND exported "${CMAKE_MATCH_3}")
  endif()
endforeach()
set(foreign ${exported})
list(FILTER foreign EXCLUDE REGEX "^kova_")
if(foreign)
  message(FATAL_ERROR "exported beside the C interface: ${foreign}")
endif()
foreach(name kova_start kova_version kova_terminal_wait kova_error_describe)
  if(NOT name IN_LIST exported)
    message(FATAL_ERROR "${name} is not exported; exported: ${exported}")
  endif()
endforeach()
list(LENGTH exported count)
message(STATUS "libkova.so.0 exports ${count} kova_ functions")
