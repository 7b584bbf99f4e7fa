# SPDX-License-Identifier: BSD-2-Clause
# The shipped library's own files and context name, as its messages and
# calls carry them: every behaviour test uses the copy whose files lie in a
# scratch folder, so this one reads the shipped file itself.
#   cmake -DLIBRARY=... -DUUID_FILE=... -DLEVEL_FILE=... -DPROFILE_FILE=... -DCONTEXT_NAME=... -P library_defaults.cmake
cmake_minimum_required(VERSION 3.20)

file(READ "${LIBRARY}" image HEX)
function(expect what text)
  # Each text ends in the zero byte that closes it in the library.
  string(HEX "${text}" hex)
  # Two hex digits a byte: only a match at an even position is one.
  set(rest "${image}")
  set(found FALSE)
  while(NOT found)
    string(FIND "${rest}" "${hex}00" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR odd "${at} % 2")
    if(odd EQUAL 0)
      set(found TRUE)
    else()
      math(EXPR at "${at} + 1") # even: the search stays on byte boundaries
      string(SUBSTRING "${rest}" ${at} -1 rest)
    endif()
  endwhile()
  if(NOT found)
    message(FATAL_ERROR "${LIBRARY} does not carry ${what}: '${text}'")
  endif()
endfunction()

expect("the UUID file" "${UUID_FILE}")
expect("the level file" "${LEVEL_FILE}")
expect("the profile file" "${PROFILE_FILE}")
expect("the level help text naming the profile file"
  " 0 : none\n 1 : redirect to UART\n 2 : redirect to ${PROFILE_FILE}\n=========================================\n")
if(NOT CONTEXT_NAME STREQUAL "")
  expect("the context name" "${CONTEXT_NAME}")
endif()
message(STATUS "${LIBRARY}: ${UUID_FILE}, ${LEVEL_FILE}, ${PROFILE_FILE}, context '${CONTEXT_NAME}'")
