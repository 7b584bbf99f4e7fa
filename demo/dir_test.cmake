# SPDX-License-Identifier: BSD-2-Clause
# The demo's --dir folder, where another user may have planted links for a
# demo run as root to follow: a folder of another user's is refused, and
# the demo's folders and files there are made without following a link
# (nor over a hard link). Each case plants its link, runs the demo, and
# checks that it refused with the reason and that the victim is intact.
#   cmake -DDEMO=... -DWORK=<scratch folder> [-DEMULATOR=a|b] -P dir_test.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(REAL_PATH ${WORK} work)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)

# case name; what it plants (CMake commands joined by &&, in ${dir}, with
# the victim folder ${victim}); the reason said.
set(cases
  "customer_link|file(CREATE_LINK \${victim} \${dir}/Customer SYMBOLIC)|Customer: not a folder (a symbolic link is not followed)"
  "tmp_link|file(MAKE_DIRECTORY \${dir}/Customer) && file(CREATE_LINK \${victim} \${dir}/tmp SYMBOLIC)|tmp: not a folder (a symbolic link is not followed)"
  "uuid_file_link|file(MAKE_DIRECTORY \${dir}/Customer) && file(CREATE_LINK \${victim}/OPTEE_UUID \${dir}/Customer/OPTEE_UUID SYMBOLIC)|Customer/OPTEE_UUID: a symbolic link, not followed"
  "level_file_link|file(MAKE_DIRECTORY \${dir}/Customer) && file(CREATE_LINK \${victim}/varnok.ini \${dir}/Customer/varnok.ini SYMBOLIC)|Customer/varnok.ini: a symbolic link, not followed"
  "uuid_file_hard_link|file(MAKE_DIRECTORY \${dir}/Customer) && file(CREATE_LINK \${victim}/OPTEE_UUID \${dir}/Customer/OPTEE_UUID)|Customer/OPTEE_UUID: has more than one link (a hard link to another file)")
if(uid STREQUAL "0")
  # Root can give a folder to another user (nobody), with a link in it.
  list(APPEND cases
    "another_users_folder|file(CREATE_LINK \${victim} \${dir}/Customer SYMBOLIC) && execute_process(COMMAND chown -h 65534:65534 \${dir} \${dir}/Customer)|belongs to another user"
    "another_users_link|file(REMOVE_RECURSE \${dir}) && file(CREATE_LINK \${victim} \${dir} SYMBOLIC) && execute_process(COMMAND chown -h 65534:65534 \${dir})|is a symbolic link of another user's")
else()
  # Anyone else has one at hand: the root folder.
  list(APPEND cases "another_users_folder|set(dir /)|the folder / belongs to another user")
endif()

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 plant)
  list(GET fields 2 reason)
  set(dir ${work}/${name})
  set(victim ${work}/${name}-victim)
  file(MAKE_DIRECTORY ${dir} ${victim})
  foreach(f OPTEE_UUID varnok.ini decrypt_profile.txt)
    file(WRITE ${victim}/${f} "precious\n")
  endforeach()
  string(REPLACE "&&" "\n" plant "${plant}")
  cmake_language(EVAL CODE "${plant}")
  execute_process(COMMAND ${emulator} ${DEMO} --dir ${dir} --level 2 --buffers 2
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(FIND "${err}" "${reason}" at)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "^varnok_demo: " OR at EQUAL -1)
    string(APPEND failures "${name}: exit ${rc}, not 1 saying '${reason}':\n${err}${out}\n")
  endif()
  foreach(f OPTEE_UUID varnok.ini decrypt_profile.txt)
    if(NOT EXISTS ${victim}/${f})
      string(APPEND failures "${name}: ${victim}/${f} was removed\n")
    else()
      file(READ ${victim}/${f} kept)
      if(NOT kept STREQUAL "precious\n")
        string(APPEND failures "${name}: ${victim}/${f} was written: ${kept}\n")
      endif()
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH cases n)
message("the demo refused all ${n} planted folders and links, their targets intact")
