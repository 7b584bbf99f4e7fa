# SPDX-License-Identifier: BSD-2-Clause
# The banner's build id script: a given commit wins, a checkout's commit is
# followed, the file is rewritten only when the commit changes, and outside
# git the id is forty zeros. Run by CTest with -DSCRIPT=... -DWORK=... -DGIT=...
cmake_minimum_required(VERSION 3.20)

function(fail msg)
  message(FATAL_ERROR "${msg}")
endfunction()

function(write_id source output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${output} ${ARGN} -P ${SCRIPT}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_commit output commit)
  file(STRINGS ${output} line REGEX "^#define VARNOK_GIT_COMMIT ")
  if(NOT line STREQUAL "#define VARNOK_GIT_COMMIT \"${commit}\"")
    fail("expected commit ${commit} in ${output}, found '${line}'")
  endif()
  file(STRINGS ${output} date REGEX "^#define VARNOK_BUILD_DATE \"[A-Z][a-z][a-z] [ 123][0-9] [0-9][0-9][0-9][0-9]\"$")
  file(STRINGS ${output} time REGEX "^#define VARNOK_BUILD_TIME \"[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\"$")
  if(NOT date OR NOT time)
    fail("no build date and time in the form of __DATE__ and __TIME__ in ${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/plain ${WORK}/repo)

# Outside git: zeros.
write_id(${WORK}/plain ${WORK}/plain.inc)
if(NOT rc EQUAL 0)
  fail("the script failed outside git: ${err}")
endif()
expect_commit(${WORK}/plain.inc 0000000000000000000000000000000000000000)

# A given commit wins, also over a checkout's own.
set(given 0123456789abcdef0123456789abcdef01234567)
write_id(${WORK}/plain ${WORK}/given.inc -DCOMMIT=${given})
expect_commit(${WORK}/given.inc ${given})
foreach(bad 0123 0123456789ABCDEF0123456789ABCDEF01234567 g123456789abcdef0123456789abcdef01234567)
  write_id(${WORK}/plain ${WORK}/bad.inc -DCOMMIT=${bad})
  if(rc EQUAL 0 OR EXISTS ${WORK}/bad.inc)
    fail("the commit id '${bad}' was accepted")
  endif()
endforeach()

# A checkout: its HEAD, refreshed when HEAD moves, untouched while it does not.
set(git ${GIT} -C ${WORK}/repo -c user.name=t -c user.email=t@t.invalid -c commit.gpgsign=false)
execute_process(COMMAND ${GIT} init -q ${WORK}/repo RESULT_VARIABLE rc)
execute_process(COMMAND ${git} commit -q --allow-empty -m one RESULT_VARIABLE rc1)
if(NOT rc EQUAL 0 OR NOT rc1 EQUAL 0)
  fail("could not make a git repository in ${WORK}/repo")
endif()
execute_process(COMMAND ${git} rev-parse HEAD OUTPUT_VARIABLE first OUTPUT_STRIP_TRAILING_WHITESPACE)
write_id(${WORK}/repo ${WORK}/repo.inc)
expect_commit(${WORK}/repo.inc ${first})
write_id(${WORK}/repo ${WORK}/repo.inc -DCOMMIT=${given})
expect_commit(${WORK}/repo.inc ${given})
write_id(${WORK}/repo ${WORK}/repo.inc)
expect_commit(${WORK}/repo.inc ${first})
file(APPEND ${WORK}/repo.inc "/* kept */\n")
write_id(${WORK}/repo ${WORK}/repo.inc)
file(STRINGS ${WORK}/repo.inc kept REGEX "kept")
if(NOT kept)
  fail("the build id file was rewritten although the commit did not change")
endif()
execute_process(COMMAND ${git} commit -q --allow-empty -m two)
execute_process(COMMAND ${git} rev-parse HEAD OUTPUT_VARIABLE second OUTPUT_STRIP_TRAILING_WHITESPACE)
write_id(${WORK}/repo ${WORK}/repo.inc)
expect_commit(${WORK}/repo.inc ${second})

# A folder inside another checkout is not a checkout of its own: zeros.
file(MAKE_DIRECTORY ${WORK}/repo/sub)
write_id(${WORK}/repo/sub ${WORK}/sub.inc)
expect_commit(${WORK}/sub.inc 0000000000000000000000000000000000000000)
file(REMOVE_RECURSE ${WORK})
