# SPDX-License-Identifier: BSD-2-Clause
# varnok_version.h, the project's version (project(... VERSION)) as
# macros for C and C++: written at configure time, installed beside
# varnok.h with the development component. Macros only: the library
# exports nothing more for it. The banner's module version string and the
# stand-in TEE client's own version are not this number.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the project's version is MAJOR.MINOR.PATCH, not '${PROJECT_VERSION}'")
endif()
set(VARNOK_VERSION_DIR "${PROJECT_BINARY_DIR}/version")
set(_in "${PROJECT_BINARY_DIR}/version/varnok_version.h.new")
file(WRITE "${_in}" "/* SPDX-License-Identifier: BSD-2-Clause */
/* Generated from the project's version (cmake/VarnokVersion.cmake): do not edit. */
#ifndef VARNOK_VERSION_H
#define VARNOK_VERSION_H

/* MAJOR is the SONAME's number (libvarnok.so.${PROJECT_VERSION_MAJOR}): it changes only with an
 * incompatible interface. MINOR grows with additions, PATCH with fixes. */
#define VARNOK_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define VARNOK_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define VARNOK_VERSION_PATCH ${PROJECT_VERSION_PATCH}
#define VARNOK_VERSION_STRING \"${PROJECT_VERSION}\"

#endif
")
# Touched only when it changes, so a new configure recompiles nothing.
configure_file("${_in}" "${VARNOK_VERSION_DIR}/varnok_version.h" COPYONLY)
file(REMOVE "${_in}")
unset(_in)

target_include_directories(varnok PUBLIC $<BUILD_INTERFACE:${VARNOK_VERSION_DIR}>)
install(FILES "${VARNOK_VERSION_DIR}/varnok_version.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT development)
