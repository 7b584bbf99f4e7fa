# SPDX-License-Identifier: BSD-2-Clause
# The internal names the library keeps from the library it replaces
# (docs/coding-style.md: Imposed names and texts). No behaviour test can
# see them, since nothing internal is exported; integrators read them in
# crash dumps, debuggers and the sources they were given, so a rename or
# a "fixed" spelling fails here. Each must appear as a whole word in the
# library's sources (any of its files: a unit may move). Run by CTest with
# -DLIBRARY_DIR=<the library's folder>.
cmake_minimum_required(VERSION 3.20)

set(names
  # TEE session
  bIsTEECInitialized cta_teec_ctx session ret_orig start_version gdevname_tz
  OPTEEC_Initialize OPTEEC_Finalized ChooseCorrectTA_Init hexCharToInt hexString2Uint string2Uuid
  # SVP information
  init_flag
  # decrypt path, level and profiling
  pstTeePassInfo g_log_level bIsLogInitialized time_array pFile write_priotect
  average_count average_sum peak_count peak_sum max_peak max_TA_peak)

file(GLOB sources "${LIBRARY_DIR}/*.cpp" "${LIBRARY_DIR}/*.h")
set(all "")
foreach(f IN LISTS sources)
  file(READ "${f}" text)
  string(APPEND all "\n${text}\n")
endforeach()

set(missing "")
foreach(name IN LISTS names)
  if(NOT all MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]")
    list(APPEND missing ${name})
  endif()
endforeach()
# The assertion's expression text, as the replaced library prints it.
string(FIND "${all}" "assert(!(len & 0x1));" at)
if(at EQUAL -1)
  list(APPEND missing "assert(!(len & 0x1))")
endif()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "imposed names missing from ${LIBRARY_DIR}: ${missing} (docs/coding-style.md)")
endif()
list(LENGTH names n)
message(STATUS "all ${n} imposed names and the assertion's text are in the library's sources")
