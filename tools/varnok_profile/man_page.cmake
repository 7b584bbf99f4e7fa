# SPDX-License-Identifier: BSD-2-Clause
# varnok-profile(1) against the tool: man reads the page without a warning,
# and every option of --help is in the page and every option of the page
# in --help.
#   cmake -DPAGE=... -DTOOL=... [-DEMULATOR=a|b] -P man_page.cmake
find_program(MAN man)
if(NOT MAN)
  message("SKIP: man is not installed (Debian: man-db), the page is not checked")
  return()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8 ${MAN} --warnings -l ${PAGE}
  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man --warnings -l ${PAGE}: status ${rc}\n${warnings}")
endif()

string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help: status ${rc}")
endif()

# The options named: --word-word and -h.
function(options text out)
  string(REGEX MATCHALL "(^|[^a-z-])--?[a-z][a-z-]*" found "${text}")
  set(names)
  foreach(match IN LISTS found)
    string(REGEX MATCH "--?[a-z][a-z-]*" name "${match}")
    string(REGEX REPLACE "-$" "" name "${name}")
    if(name MATCHES "^--[a-z]" OR name STREQUAL "-h")
      list(APPEND names "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(READ ${PAGE} source)
string(REPLACE "\\-" "-" source "${source}")
# A ; would split the texts into list elements, a [ hold them together.
string(REGEX REPLACE "[][;]" " " source "${source}")
string(REGEX REPLACE "[][;]" " " help "${help}")
options("${help}" in_help)
options("${source}" in_page)
if(NOT in_help STREQUAL in_page)
  message(FATAL_ERROR "options differ:\n  --help: ${in_help}\n  page:   ${in_page}")
endif()
list(LENGTH in_help n)
message("the page reads without a warning and names the ${n} options of --help: ${in_help}")
