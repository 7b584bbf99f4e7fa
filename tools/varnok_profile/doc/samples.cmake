# SPDX-License-Identifier: BSD-2-Clause
# The samples of varnok-profile in docs/tools.md are the tool's own output:
# its --help, and its summary of the committed capture (a level-2 profile
# file of a demo run), from which the committed picture is drawn too.
#   check (the test varnok_profile.doc_sample): each sample is what the
#     tool prints now;
#   update: writes the tool's output into docs/tools.md and draws the
#     picture again (doc/demo-level2.png, with gnuplot).
#   cmake -DMODE=check|update -DTOOL=... -DSOURCE=<top of the tree> [-DEMULATOR=a|b] -P samples.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/VarnokDocSample.cmake)
set(doc ${SOURCE}/docs/tools.md)
set(shown ./build/tools/varnok_profile/varnok-profile)
set(capture tools/varnok_profile/doc/demo-level2.txt)
set(picture tools/varnok_profile/doc/demo-level2.png)
string(REPLACE "|" ";" emulator "${EMULATOR}")

foreach(args "--help" "${capture}")
  execute_process(COMMAND ${emulator} ${TOOL} ${args} WORKING_DIRECTORY ${SOURCE}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "varnok-profile ${args}: status ${rc}\n${errors}")
  endif()
  varnok_doc_sample("${MODE}" "${doc}" "${shown} ${args}" "${output}")
endforeach()
varnok_doc_sample_end("cmake -DMODE=update -DTOOL=${TOOL} -DSOURCE=${SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}")

if(MODE STREQUAL "update")
  execute_process(COMMAND ${emulator} ${TOOL} ${capture} --plot ${picture} WORKING_DIRECTORY ${SOURCE}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "varnok-profile ${capture} --plot ${picture}: status ${rc}")
  endif()
  message("${picture} drawn again from ${capture}")
endif()
