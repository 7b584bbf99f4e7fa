# SPDX-License-Identifier: BSD-2-Clause
# A sample output in the documentation is a fenced block whose first line
# is "$ <command line>"; the rest of the block is what that command prints.
# The sample scripts run the command and, per block, either compare
# (check) or write the output into the file (update), so the documentation
# cannot drift from the program.
#
#   varnok_doc_sample(<check|update> <file> <command line> <output>)
#
# In check mode a block that differs is named and the program's output is
# written beside the test (<name>.actual.txt); the script then sets
# VARNOK_DOC_SAMPLE_FAILED in the caller, which stops once every block has
# been compared (varnok_doc_sample_end).
function(varnok_doc_sample mode file command output)
  set(head "```\n$ ${command}\n")
  file(READ "${file}" text)
  string(FIND "${text}" "${head}" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "${file} has no sample beginning with:\n$ ${command}")
  endif()
  string(LENGTH "${head}" length)
  math(EXPR begin "${begin} + ${length}")
  string(SUBSTRING "${text}" ${begin} -1 rest)
  string(FIND "${rest}" "${head}" again)
  if(NOT again EQUAL -1)
    message(FATAL_ERROR "${file} has two samples beginning with:\n$ ${command}")
  endif()
  string(FIND "${rest}" "```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${file}: the sample of \"${command}\" has no end")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} sample)

  if(mode STREQUAL "update")
    string(SUBSTRING "${text}" 0 ${begin} before)
    string(SUBSTRING "${rest}" ${end} -1 after)
    file(WRITE "${file}" "${before}${output}${after}")
    message("${file}: the sample of \"${command}\" written")
  elseif(mode STREQUAL "check")
    if(sample STREQUAL output)
      message("${file}: the sample of \"${command}\" is what it prints")
      return()
    endif()
    string(MAKE_C_IDENTIFIER "${command}" name)
    set(actual "${CMAKE_CURRENT_BINARY_DIR}/${name}.actual.txt")
    set(shown "${CMAKE_CURRENT_BINARY_DIR}/${name}.shown.txt")
    file(WRITE "${actual}" "${output}")
    file(WRITE "${shown}" "${sample}")
    set(diff "")
    find_program(_varnok_diff diff)
    if(_varnok_diff)
      execute_process(COMMAND ${_varnok_diff} -u "${shown}" "${actual}" OUTPUT_VARIABLE diff)
    endif()
    message(SEND_ERROR "${file}: the sample of \"${command}\" is not what the program prints "
      "(${shown}: the file's; ${actual}: the program's)\n${diff}")
    set(VARNOK_DOC_SAMPLE_FAILED TRUE PARENT_SCOPE)
  else()
    message(FATAL_ERROR "MODE is check or update, not \"${mode}\"")
  endif()
endfunction()

# Stops a check that found a block differing, saying how to write them again.
function(varnok_doc_sample_end update_command)
  if(VARNOK_DOC_SAMPLE_FAILED)
    message(FATAL_ERROR "If the change is meant, write the samples again: ${update_command}")
  endif()
endfunction()
