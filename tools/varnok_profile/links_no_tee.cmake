# SPDX-License-Identifier: BSD-2-Clause
# varnok-profile reads captures on any machine, a host without a TEE
# client included: it links no TEE library, although it shares the
# library's file rules (varnok_files), which use the client's header only.
#   cmake -DTOOL=... -DREADELF=... -P links_no_tee.cmake
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND ${READELF} -dW ${TOOL} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${TOOL}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
foreach(line IN LISTS needed)
  if(line MATCHES "libteec")
    message(FATAL_ERROR "${TOOL} links a TEE client: ${line}")
  endif()
endforeach()
message(STATUS "${TOOL}: no TEE library among ${needed}")
