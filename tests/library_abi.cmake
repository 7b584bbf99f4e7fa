# SPDX-License-Identifier: BSD-2-Clause
# Compares the shipped library's interface (exports, their symbol version,
# the types reachable from them: TeePassInfo, SvpHandle, struct timeb) with
# the committed baseline of its architecture, using libabigail's abidiff.
# Harmless changes count too (a field of another type of the same size):
# nothing of the interface changes by accident. An intended change comes
# with a new baseline (scripts/abi-baseline.sh). The suppressions beside
# the baselines (libvarnok.abignore) name what a compiler writes otherwise
# without a change of the interface, each with its reason.
#   cmake -DABIDIFF=... -DLIBRARY=... -DBASELINE=... -DHEADERS=... -P library_abi.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT EXISTS "${BASELINE}")
  message(FATAL_ERROR "no ABI baseline ${BASELINE}: make one with scripts/abi-baseline.sh")
endif()
get_filename_component(_folder "${BASELINE}" DIRECTORY)
set(_suppressions "")
if(EXISTS "${_folder}/libvarnok.abignore")
  set(_suppressions --suppressions "${_folder}/libvarnok.abignore")
endif()
execute_process(COMMAND ${ABIDIFF} --harmless --drop-private-types --headers-dir2 ${HEADERS} --no-added-syms
    ${_suppressions} ${BASELINE} ${LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the interface of ${LIBRARY} differs from ${BASELINE} (abidiff status ${rc}):\n${out}${err}")
endif()
message(STATUS "interface as in ${BASELINE}")
