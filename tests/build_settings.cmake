# SPDX-License-Identifier: BSD-2-Clause
# One case of the build's own safety rules, on a scratch configuration of
# the project (tests/CMakeLists.txt holds the table):
#   - a file setting that is not an absolute path stops the configuration;
#   - every build whose flags optimise gets FORTIFY, whatever its type (a
#     packaging type such as None included), and one that does not is said;
#   - a sanitized build refuses to be installed, whatever the component.
#   cmake -DSOURCE=... -DWORK=... -DGENERATOR=... "-DARGS=a|b" [-DFAILS=regex]
#     [-DFORTIFY=ON|OFF] [-DWARNS=ON|OFF] [-DINSTALL=component] -P build_settings.cmake
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" args "${ARGS}")

# Fails the case unless whether text matches pattern is want (ON or OFF);
# what names it in the message, shown follows it.
function(expect_match what text pattern want shown)
  if(text MATCHES "${pattern}")
    set(got ON)
  else()
    set(got OFF)
  endif()
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "with ${args}, ${what} is ${got}, not ${want}: ${shown}")
  endif()
endfunction()
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G "${GENERATOR}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_BENCH=OFF -DVARNOK_BUILD_TOOLS=OFF ${args}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}") # CMake wraps its messages

if(DEFINED FAILS)
  if(rc EQUAL 0)
    message(FATAL_ERROR "configured with ${args}, which must be refused:\n${out}${err}")
  endif()
  if(NOT said MATCHES "${FAILS}")
    message(FATAL_ERROR "refused, but without saying '${FAILS}':\n${out}${err}")
  endif()
  file(REMOVE_RECURSE "${WORK}")
  message(STATUS "${args}: refused, saying '${FAILS}'")
  return()
endif()
if(said MATCHES "cannot link a program built with -fsanitize")
  message(STATUS "SKIP: the sanitizers' runtime is not installed (scripts/install-deps.sh sanitize)")
  return()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with ${args} failed:\n${out}${err}")
endif()

if(DEFINED FORTIFY)
  # The compile command of the shipped library's main unit.
  file(READ "${WORK}/compile_commands.json" commands)
  string(JSON count LENGTH "${commands}")
  set(command "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "/CATA_utility/varnok/varnok\\.cpp$")
      string(JSON command GET "${commands}" ${i} command)
      break()
    endif()
  endforeach()
  if(command STREQUAL "")
    message(FATAL_ERROR "no compile command for varnok.cpp in ${WORK}/compile_commands.json")
  endif()
  expect_match(FORTIFY "${command}" "-D_FORTIFY_SOURCE=2" ${FORTIFY} "${command}")
endif()
if(DEFINED WARNS)
  expect_match("the warning of a build that does not optimise" "${said}" "does not optimise" ${WARNS}
    "\n${out}${err}")
endif()
if(DEFINED INSTALL)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK} --prefix ${WORK}/installed --component ${INSTALL}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  if(rc EQUAL 0 OR NOT said MATCHES "This build is sanitized \\(VARNOK_SANITIZE=ON\\)")
    message(FATAL_ERROR "the sanitized build's install (component ${INSTALL}) was not refused:\n${out}${err}")
  endif()
  if(EXISTS "${WORK}/installed")
    message(FATAL_ERROR "the refused install still wrote ${WORK}/installed")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "${args}: FORTIFY ${FORTIFY}, warning ${WARNS}, install ${INSTALL}: as expected")
