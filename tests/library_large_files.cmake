# SPDX-License-Identifier: BSD-2-Clause
# A 32-bit build of the library imports the C library's large-file forms
# (open64, fstat64, ftruncate64, ... or, with 64-bit time, their
# __*_time64 forms) and none of the 32-bit-offset ones, whatever the
# toolchain file asked for: the project's CMake sets _FILE_OFFSET_BITS=64.
# With 64-bit time (TIME_BITS=64) it imports nothing that takes a 32-bit
# time_t either. Read from the library's dynamic symbols.
#   cmake -DNM=... -DLIBRARY=... -DTIME_BITS=32|64 -P library_large_files.cmake
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND ${NM} -D --undefined-only "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed: ${err}")
endif()
string(REGEX MATCHALL "U [^\n@]+" imports "${out}")
list(TRANSFORM imports REPLACE "^U " "")
list(JOIN imports " " imported) # for the failure messages

# The 32-bit-offset forms of what a file library calls (and glibc's older
# stat entry points).
set(small_offsets open openat fopen freopen fstat fstatat stat lstat __fxstat __xstat __lxstat __fxstatat
  ftruncate truncate lseek pread pwrite mmap readdir fseeko ftello fstatfs statfs)
# The 32-bit-time forms, where time_t is 64 bits.
set(small_times ftime time clock_gettime gettimeofday fstat64 stat64 lstat64 fstatat64 localtime localtime_r
  gmtime gmtime_r mktime difftime)
set(wrong "")
foreach(name IN LISTS imports)
  if(name IN_LIST small_offsets OR (TIME_BITS EQUAL 64 AND name IN_LIST small_times))
    list(APPEND wrong ${name})
  endif()
endforeach()
if(wrong)
  list(JOIN wrong " " wrong)
  message(FATAL_ERROR "${LIBRARY} imports ${wrong}, not the large-file (or 64-bit time) forms; it imports: ${imported}")
endif()
set(large "")
foreach(name IN LISTS imports)
  if(name MATCHES "^(__)?(open|openat|fopen|fstat|fstatat|stat|lstat|ftruncate|lseek)64(_2|_time64)?$")
    list(APPEND large ${name})
  endif()
endforeach()
if(NOT large)
  message(FATAL_ERROR "${LIBRARY} imports no large-file function at all: ${imported}")
endif()
list(JOIN large " " large)
message(STATUS "large-file forms: ${large}")
