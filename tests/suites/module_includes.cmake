# SPDX-License-Identifier: MIT
# Fails unless a module file that includes a backend's or the seam's header
# does not build, and for that reason alone: the compiler finds no such
# header. The same files build where the platform's internals are on the
# include path, and a module file with every public header builds as it is.
# Each file is a target of the build folder, left out of its default build.
# Usage: cmake -DBUILD=FOLDER -DPUBLIC=TARGET -DCASES=TARGET=HEADER,… -P module_includes.cmake
foreach(v BUILD PUBLIC CASES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "usage: cmake -DBUILD=FOLDER -DPUBLIC=TARGET -DCASES=TARGET=HEADER,… -P ${CMAKE_SCRIPT_MODE_FILE}")
  endif()
endforeach()

function(build target result output)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

set(failed 0)
string(REPLACE "," ";" cases "${CASES}")
set(builds ${PUBLIC})
foreach(case ${cases})
  string(REGEX REPLACE "=.*" "" target "${case}")
  list(APPEND builds ${target}_internal)
endforeach()
# Every file builds that only the include path keeps from building.
build("${builds}" code out)
if(NOT code EQUAL 0)
  message(SEND_ERROR "${builds} should build, and do not:\n${out}")
  set(failed 1)
endif()
foreach(case ${cases})
  string(REGEX REPLACE "=.*" "" target "${case}")
  string(REGEX REPLACE "^[^=]*=" "" header "${case}")
  build(${target} code out)
  string(REPLACE "." "[.]" pattern "${header}")
  # GCC's words, and Clang's.
  if(code EQUAL 0)
    message(SEND_ERROR "${target}: a module file that includes \"${header}\" builds")
    set(failed 1)
  elseif(NOT out MATCHES "${pattern}: No such file or directory|'${pattern}' file not found")
    message(SEND_ERROR "${target}: a module file that includes \"${header}\" fails, but not for want of it:\n${out}")
    set(failed 1)
  else()
    string(REGEX MATCH "[^\n]*(${pattern}: No such file or directory|'${pattern}' file not found)" said "${out}")
    message(STATUS "\"${header}\" is not the module's: ${said}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the module reaches headers that are not its own")
endif()
