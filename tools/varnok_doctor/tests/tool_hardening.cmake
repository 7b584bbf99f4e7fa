# SPDX-License-Identifier: BSD-2-Clause
# The shipped tools carry the library's hardening: full RELRO (read-only
# relocations, bound at start), the stack protector, and, where the code
# is optimised without sanitizers, fortified libc calls. Run by CTest with
# -DTOOLS=a;b -DREADELF=... -DFORTIFY=ON|OFF.
cmake_minimum_required(VERSION 3.20)

foreach(tool IN LISTS TOOLS)
  get_filename_component(name "${tool}" NAME)
  execute_process(COMMAND ${READELF} -lW ${tool} OUTPUT_VARIABLE segments RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -l failed on ${tool}")
  endif()
  execute_process(COMMAND ${READELF} -dW ${tool} OUTPUT_VARIABLE dynamic)
  execute_process(COMMAND ${READELF} --dyn-syms -W ${tool} OUTPUT_VARIABLE symbols)
  set(missing "")
  if(NOT segments MATCHES "GNU_RELRO")
    list(APPEND missing "RELRO (-z relro)")
  endif()
  if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
    list(APPEND missing "immediate binding (-z now)")
  endif()
  if(NOT symbols MATCHES "__stack_chk_fail")
    list(APPEND missing "the stack protector (no __stack_chk_fail)")
  endif()
  if(FORTIFY AND NOT symbols MATCHES "__[a-z]+_chk")
    list(APPEND missing "FORTIFY (no fortified libc call)")
  endif()
  if(missing)
    message(FATAL_ERROR "${name} lacks: ${missing}")
  endif()
  message(STATUS "${name}: full RELRO, stack protector, FORTIFY checked: ${FORTIFY}")
endforeach()
