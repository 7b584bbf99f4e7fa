# SPDX-License-Identifier: BSD-2-Clause
# The demo at level 2 says where the profile file and its folder are and
# prints the varnok-profile command that reads it; that command, run as
# printed, reads every report the demo counted.
#   cmake -DDEMO=... -DTOOL=... -DWORK=<scratch folder> [-DEMULATOR=a|b] -P demo_profile_command.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(REAL_PATH ${WORK} work)

execute_process(COMMAND ${emulator} ${DEMO} --dir ${work} --level 2 --buffers 40 --latency-us 0 --peak-rate 0.2
    --peak-ms 32
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo exited ${rc}:\n${out}${err}")
endif()

# A word as the demo quotes it for a shell.
function(shell_word word out)
  if(word MATCHES "^[A-Za-z0-9/._+=:,@%-]+$")
    set(${out} "${word}" PARENT_SCOPE)
  else()
    string(REPLACE "'" "'\\''" word "${word}")
    set(${out} "'${word}'" PARENT_SCOPE)
  endif()
endfunction()

set(file ${work}/tmp/decrypt_profile.txt)
if(NOT out MATCHES "\nprofile file: ${file}, ([0-9]+) reports\n")
  message(FATAL_ERROR "no line 'profile file: ${file}, N reports' in:\n${out}")
endif()
set(reports ${CMAKE_MATCH_1})
if(reports EQUAL 0)
  message(FATAL_ERROR "the demo wrote no report:\n${out}")
endif()
shell_word("${TOOL}" tool_word)
shell_word("${file}" file_word)
shell_word("${work}/tmp/profile.csv" csv_word)
shell_word("${work}/tmp/profile.png" png_word)
set(expected "\nprofile file: ${file}, ${reports} reports\n  in the folder ${work}/tmp/\nread it with:\n"
  "  ${tool_word} ${file_word} --csv ${csv_word} --plot ${png_word}\n")
string(JOIN "" expected ${expected})
string(FIND "${out}" "${expected}" at)
if(at EQUAL -1 OR NOT out MATCHES "read it with:\n[^\n]*\n$")
  message(FATAL_ERROR "the demo's last lines are not\n${expected}in:\n${out}")
endif()

# The command as printed (the tool's own words, without the shell's quotes).
execute_process(COMMAND ${emulator} ${TOOL} ${file} --csv ${work}/tmp/profile.csv --plot ${work}/tmp/profile.png
  OUTPUT_VARIABLE read ERROR_VARIABLE read_err RESULT_VARIABLE rc)
if(NOT read MATCHES "^varnok-profile: ${reports} reports read, 0 skipped")
  message(FATAL_ERROR "the printed command did not read the ${reports} reports:\n${read}${read_err}")
endif()
if(NOT rc EQUAL 0 AND NOT read_err MATCHES "gnuplot not found")
  message(FATAL_ERROR "the printed command exited ${rc}:\n${read_err}")
endif()
message("the demo's command reads its ${reports} reports")
