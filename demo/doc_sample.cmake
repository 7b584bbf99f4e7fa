# SPDX-License-Identifier: BSD-2-Clause
# The demo's samples in docs/tools.md are its own output: its --help, and
# two runs (the default stream, and one with failures injected by a fixed
# seed). What differs from run to run is shown as a placeholder, made here
# from the output rather than by hand: the banner's date, time and commit
# (<date>, <time>, <commit>), times (<t> us), the rate (<n> successful
# requests/s) and the build folder (<build>; the runs work in a folder of
# their own, shown as the demo's default one, which its --help names). The
# command shown is the demo's path in a build folder named build.
#   check (the test demo.doc_sample): each sample is what the demo prints now;
#   update: writes the demo's output into docs/tools.md.
#   cmake -DMODE=check|update -DDEMO=... -DBUILD=<build folder> -DWORK=<scratch folder>
#         -DSOURCE=<top of the tree> [-DEMULATOR=a|b] -P doc_sample.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/VarnokDocSample.cmake)
set(doc ${SOURCE}/docs/tools.md)
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(REAL_PATH ${WORK} work)
file(REAL_PATH ${BUILD} build)
file(REAL_PATH ${DEMO} demo)
file(RELATIVE_PATH demo ${build} ${demo})
set(shown ./build/${demo})

set(runs "--help" "" "--buffers 8 --size 4096 --fail-rate 0.25 --seed 3")
foreach(args IN LISTS runs)
  separate_arguments(argv UNIX_COMMAND "${args}")
  set(folder "")
  if(NOT args STREQUAL "--help")
    set(folder --dir ${work})
  endif()
  execute_process(COMMAND ${emulator} ${DEMO} ${argv} ${folder}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "varnok_demo ${args}: status ${rc}\n${output}${errors}")
  endif()
  if(args STREQUAL "--help")
    if(NOT output MATCHES "\n  --dir DIR +[^\n]*\\(default ([^)\n]+)\\)\n")
      message(FATAL_ERROR "varnok_demo --help names no default folder:\n${output}")
    endif()
    set(default_dir ${CMAKE_MATCH_1})
  endif()
  string(REGEX REPLACE
    "VARNOK-01\\.00\\.20180622 [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] git commit [0-9a-f]+"
    "VARNOK-01.00.20180622 <date> <time> git commit <commit>" output "${output}")
  string(REGEX REPLACE "[0-9]+\\.[0-9]+ us" "<t> us" output "${output}")
  string(REGEX REPLACE "[0-9]+ successful requests/s" "<n> successful requests/s" output "${output}")
  string(REPLACE "${work}" "${default_dir}" output "${output}")
  string(REPLACE "${build}/" "<build>/" output "${output}")
  if(args STREQUAL "")
    set(command "${shown}")
  else()
    set(command "${shown} ${args}")
  endif()
  varnok_doc_sample("${MODE}" "${doc}" "${command}" "${output}")
endforeach()
varnok_doc_sample_end("cmake -DMODE=update -DDEMO=${DEMO} -DBUILD=${BUILD} -DWORK=${WORK} -DSOURCE=${SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}")
