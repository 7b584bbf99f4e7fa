# SPDX-License-Identifier: BSD-2-Clause
# The library's USDT probes (varnok_probes.h): nops described in an ELF
# note, through <sys/sdt.h> (Debian: systemtap-sdt-dev). A board without
# the header builds the library without them, and configuring says so.
#   VARNOK_PROBES=AUTO  probes when the header is there (the default)
#   VARNOK_PROBES=ON    probes, or stop here (a package that must carry them)
#   VARNOK_PROBES=OFF   no probes
set(VARNOK_PROBES AUTO CACHE STRING "USDT probes in the library: AUTO (when <sys/sdt.h> is found), ON or OFF")
set_property(CACHE VARNOK_PROBES PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${VARNOK_PROBES}" _probes)
if(NOT _probes MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "VARNOK_PROBES is AUTO, ON or OFF, not '${VARNOK_PROBES}'")
endif()

set(VARNOK_HAVE_PROBES OFF)
if(NOT _probes STREQUAL "OFF")
  # Debian's package puts it in the multiarch folder (/usr/include/<triplet>),
  # which Debian's cross compilers do not search by themselves.
  find_path(VARNOK_SDT_INCLUDE_DIR sys/sdt.h DOC "Folder holding sys/sdt.h (Debian: systemtap-sdt-dev)")
  include(CheckIncludeFileCXX)
  if(VARNOK_SDT_INCLUDE_DIR)
    set(CMAKE_REQUIRED_INCLUDES "${VARNOK_SDT_INCLUDE_DIR}")
  endif()
  check_include_file_cxx(sys/sdt.h VARNOK_HAVE_SYS_SDT_H)
  unset(CMAKE_REQUIRED_INCLUDES)
  if(VARNOK_HAVE_SYS_SDT_H)
    set(VARNOK_HAVE_PROBES ON)
    message(STATUS "USDT probes: in the library (provider varnok, <sys/sdt.h> found)")
  elseif(_probes STREQUAL "ON")
    message(FATAL_ERROR "VARNOK_PROBES=ON, but <sys/sdt.h> was not found (Debian: systemtap-sdt-dev)")
  else()
    message(WARNING "USDT probes: <sys/sdt.h> not found (Debian: systemtap-sdt-dev): "
      "the library is built without its probes, and nothing can trace it")
  endif()
else()
  message(STATUS "USDT probes: off (VARNOK_PROBES=OFF)")
endif()
