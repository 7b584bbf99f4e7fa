# SPDX-License-Identifier: BSD-2-Clause
# Large files and the size of time_t, for every target of the build.
#
# 32-bit targets: the large-file interfaces always (under qemu-user the
# host's 64-bit directory offsets reach 32-bit code, and a board's own
# toolchain file rarely asks for them), for GoogleTest built from source
# too. The size of time_t is not forced: it follows the flags the board
# builds everything with (-D_TIME_BITS=64 on Debian 13 armhf, Yocto 5.0,
# Buildroot's BR2_TIME_BITS_64). It is measured here and recorded in the
# installed varnok_config.h, since it is part of the library's interface
# (struct timeb m_startTime, m_endTime).
#
# Sets VARNOK_TIME_BITS (32 or 64).
include(CheckTypeSize)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  # glibc takes _TIME_BITS=64 only with the large-file interfaces.
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64)
endif()
set(CMAKE_EXTRA_INCLUDE_FILES time.h)
check_type_size(time_t VARNOK_SIZEOF_TIME_T LANGUAGE C)
unset(CMAKE_EXTRA_INCLUDE_FILES)
unset(CMAKE_REQUIRED_DEFINITIONS)
if(NOT VARNOK_SIZEOF_TIME_T MATCHES "^(4|8)$")
  message(FATAL_ERROR "cannot tell the size of time_t for this target (got '${VARNOK_SIZEOF_TIME_T}')")
endif()
math(EXPR _bits "${VARNOK_SIZEOF_TIME_T} * 8")
set(VARNOK_TIME_BITS ${_bits} CACHE INTERNAL "Bits of time_t the library is built with")
message(STATUS "varnok: ${VARNOK_TIME_BITS}-bit time_t")
