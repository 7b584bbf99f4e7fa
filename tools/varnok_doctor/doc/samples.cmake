# SPDX-License-Identifier: BSD-2-Clause
# The samples of varnok-doctor in docs/tools.md are the doctor's own output:
# its --help, and its offline check of the committed board image
# (doc/image/), as text and as JSON.
#   check (the test doctor.doc_sample): each sample is what the doctor
#     prints now;
#   update: writes the doctor's output into docs/tools.md.
#   cmake -DMODE=check|update -DTOOL=... -DSOURCE=<top of the tree> -P samples.cmake
# The doctor must be built with the library's default files, context name
# and trusted-application folder: --help names them.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/VarnokDocSample.cmake)
set(doc ${SOURCE}/docs/tools.md)
set(shown ./build/tools/varnok_doctor/varnok-doctor)
set(image tools/varnok_doctor/doc/image)

# Each command line and the exit status it must end with.
set(runs "--help" "--root ${image}" "--root ${image} --json")
set(statuses 0 1 1)
foreach(i RANGE 2)
  list(GET runs ${i} args)
  list(GET statuses ${i} expected)
  separate_arguments(argv UNIX_COMMAND "${args}")
  execute_process(COMMAND ${TOOL} ${argv} WORKING_DIRECTORY ${SOURCE}
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL expected OR NOT errors STREQUAL "")
    message(FATAL_ERROR "varnok-doctor ${args}: status ${rc}, not ${expected}\n${errors}")
  endif()
  varnok_doc_sample("${MODE}" "${doc}" "${shown} ${args}" "${output}")
endforeach()
varnok_doc_sample_end("cmake -DMODE=update -DTOOL=${TOOL} -DSOURCE=${SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}")
