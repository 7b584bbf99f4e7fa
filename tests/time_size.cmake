# SPDX-License-Identifier: BSD-2-Clause
# The installed header's time size: a caller compiled with the library's
# size of time_t compiles, one compiled with the other size fails, with an
# error that says why, in C (C99) and in C++. On a 32-bit target the other
# size is the other _TIME_BITS; a 64-bit target has only one, so there the
# header is told that the library had the other (a copy of varnok_config.h
# first in the include path).
#   cmake -DCC=... -DCXX=... -DFLAGS=... -DINCLUDES=a|b -DTIME_BITS=32|64
#         -DPOINTER_SIZE=4|8 -DWORK=... -P time_size.cmake
cmake_minimum_required(VERSION 3.20)

separate_arguments(_flags UNIX_COMMAND "${FLAGS}")
if(POINTER_SIZE EQUAL 4)
  list(APPEND _flags -D_FILE_OFFSET_BITS=64)
endif()
string(REPLACE "|" ";" _includes "${INCLUDES}")
set(_include_flags "")
foreach(_dir IN LISTS _includes)
  list(APPEND _include_flags "-I${_dir}")
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/other")
file(WRITE "${WORK}/caller.c" "#include \"varnok.h\"\nint main(void) { return m_startTime.millitm + m_endTime.millitm; }\n")
configure_file("${WORK}/caller.c" "${WORK}/caller.cpp" COPYONLY)

if(TIME_BITS EQUAL 64)
  set(_other_bits 32)
else()
  set(_other_bits 64)
endif()
set(_other_flags "")
set(_other_includes "")
if(POINTER_SIZE EQUAL 4)
  if(TIME_BITS EQUAL 64)
    set(_other_flags -U_TIME_BITS)
  else()
    # After the build's own -D_TIME_BITS=32, if it says so.
    set(_other_flags -U_TIME_BITS -D_TIME_BITS=64)
  endif()
else()
  file(WRITE "${WORK}/other/varnok_config.h"
    "#ifndef VARNOK_CONFIG_H\n#define VARNOK_CONFIG_H\n#define VARNOK_TIME_BITS ${_other_bits}\n#endif\n")
  set(_other_includes "-I${WORK}/other")
endif()

# compile(<name> <compiler> <source> <std> <extra flags>...): sets <name>_rc and <name>_out.
function(compile name compiler source std)
  execute_process(COMMAND ${compiler} ${std} ${_flags} ${ARGN} ${_include_flags} -c "${source}"
      -o "${WORK}/${name}.o"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${name}_rc ${rc} PARENT_SCOPE)
  set(${name}_out "${out}" PARENT_SCOPE)
endfunction()

set(_c_reason "varnok_error_time_t_differs_from_the_library_build_with_its_TIME_BITS")
set(_cxx_reason "time_t differs from libvarnok's \\(VARNOK_TIME_BITS\\): build with the library's _TIME_BITS")
foreach(_lang c cxx)
  if(_lang STREQUAL "c")
    set(_compiler "${CC}")
    set(_source "${WORK}/caller.c")
    set(_std -std=c99 -Wall -Wextra -Wpedantic -Werror)
  else()
    set(_compiler "${CXX}")
    set(_source "${WORK}/caller.cpp")
    set(_std -std=c++17 -Wall -Wextra -Werror)
  endif()
  compile(same_${_lang} "${_compiler}" "${_source}" "${_std}")
  if(NOT same_${_lang}_rc EQUAL 0)
    message(FATAL_ERROR "a ${_lang} caller built with the library's ${TIME_BITS}-bit time_t does not compile:\n"
      "${same_${_lang}_out}")
  endif()
  compile(other_${_lang} "${_compiler}" "${_source}" "${_std}" ${_other_flags} ${_other_includes})
  if(other_${_lang}_rc EQUAL 0)
    message(FATAL_ERROR "a ${_lang} caller built with ${_other_bits}-bit time_t compiled against a library "
      "of ${TIME_BITS}-bit time_t")
  endif()
  if(NOT other_${_lang}_out MATCHES "${_${_lang}_reason}")
    message(FATAL_ERROR "a ${_lang} caller built with ${_other_bits}-bit time_t failed without saying why:\n"
      "${other_${_lang}_out}")
  endif()
  message(STATUS "${_lang}: ${TIME_BITS}-bit time_t compiles, ${_other_bits}-bit fails saying why")
endforeach()
