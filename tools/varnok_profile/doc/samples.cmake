# SPDX-License-Identifier: BSD-2-Clause
# The README's sample of varnok-profile is the tool's output on the
# committed capture, and the committed picture is drawn from it.
#   check (the test varnok_profile.readme_sample): the README's sample is
#     what the tool prints now;
#   update: writes the tool's output into the README and draws the picture
#     again (doc/demo-level2.png, with gnuplot).
#   cmake -DMODE=check|update -DTOOL=... -DSOURCE=<top of the tree> [-DEMULATOR=a|b] -P samples.cmake
set(capture tools/varnok_profile/doc/demo-level2.txt)
set(picture tools/varnok_profile/doc/demo-level2.png)
set(command "$ ./build/tools/varnok_profile/varnok-profile ${capture}\n")
string(REPLACE "|" ";" emulator "${EMULATOR}")

execute_process(COMMAND ${emulator} ${TOOL} ${capture} WORKING_DIRECTORY ${SOURCE}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "varnok-profile ${capture}: status ${rc}\n${errors}")
endif()

file(READ ${SOURCE}/README.md readme)
string(FIND "${readme}" "${command}" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "README.md has no sample beginning with: ${command}")
endif()
string(LENGTH "${command}" length)
math(EXPR begin "${begin} + ${length}")
string(SUBSTRING "${readme}" ${begin} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} sample)

if(MODE STREQUAL "update")
  string(SUBSTRING "${readme}" 0 ${begin} head)
  string(SUBSTRING "${rest}" ${end} -1 tail)
  file(WRITE ${SOURCE}/README.md "${head}${output}${tail}")
  execute_process(COMMAND ${emulator} ${TOOL} ${capture} --plot ${picture} WORKING_DIRECTORY ${SOURCE}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "varnok-profile ${capture} --plot ${picture}: status ${rc}")
  endif()
  message("README.md's sample and ${picture} made again from ${capture}")
elseif(NOT sample STREQUAL output)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme-sample.txt "${output}")
  message(FATAL_ERROR "README.md's sample of varnok-profile is not what the tool prints on ${capture} "
    "(that is in ${CMAKE_CURRENT_BINARY_DIR}/readme-sample.txt). If the change is meant, make both again: "
    "cmake -DMODE=update -DTOOL=${TOOL} -DSOURCE=${SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}")
else()
  message("README.md's sample is the tool's output on ${capture}")
endif()
