# SPDX-License-Identifier: BSD-2-Clause
# What the product links: the host stand-ins in platform/ (the default), or
# the board's own TEE client and address translation. A board build builds
# neither the stand-ins nor what needs them (tests, demo, benchmarks, fuzz
# targets); it is checked by linking alone.
#
# Sets VARNOK_USE_STAND_INS, VARNOK_TEEC_LIBRARY, VARNOK_HALVEX_LIBRARY and,
# where the TEE client comes through pkg-config, VARNOK_TEEC_PC_MODULE.

set(VARNOK_TEE_CLIENT "host" CACHE STRING
  "TEE client the library links: host (the stand-in), pkg-config (module teec or libteec) or the path of the board's libteec")
set(VARNOK_TEE_CLIENT_INCLUDE_DIR "" CACHE PATH
  "Folder holding the board's tee_client_api.h when VARNOK_TEE_CLIENT is a path (default: ../include beside it)")
set_property(CACHE VARNOK_TEE_CLIENT PROPERTY STRINGS host pkg-config)

if(VARNOK_TEE_CLIENT STREQUAL "host")
  if(VARNOK_HALVEX_LIBRARY_PATH)
    message(FATAL_ERROR "VARNOK_HALVEX_LIBRARY_PATH names a board library, so VARNOK_TEE_CLIENT must name "
      "the board's TEE client too (pkg-config or a path), not the host stand-in")
  endif()
  set(VARNOK_USE_STAND_INS ON)
  set(VARNOK_TEEC_LIBRARY teec)
  set(VARNOK_HALVEX_LIBRARY halvex)
  set(VARNOK_TEEC_PC_MODULE teec) # the stand-in's own teec.pc
  return()
endif()

set(VARNOK_USE_STAND_INS OFF)

if(VARNOK_TEE_CLIENT STREQUAL "pkg-config")
  # As OP-TEE's client installs it: teec.pc with -lteec and its include
  # folder; clients before 2024 call the module libteec.
  find_package(PkgConfig REQUIRED)
  pkg_search_module(VARNOK_TEEC REQUIRED IMPORTED_TARGET teec libteec)
  set(VARNOK_TEEC_LIBRARY PkgConfig::VARNOK_TEEC)
  set(VARNOK_TEEC_PC_MODULE "${VARNOK_TEEC_MODULE_NAME}")
else()
  if(NOT IS_ABSOLUTE "${VARNOK_TEE_CLIENT}" OR NOT EXISTS "${VARNOK_TEE_CLIENT}")
    message(FATAL_ERROR "VARNOK_TEE_CLIENT is host, pkg-config or the absolute path of the board's "
      "libteec; ${VARNOK_TEE_CLIENT} is none of them")
  endif()
  if(NOT VARNOK_TEE_CLIENT_INCLUDE_DIR)
    get_filename_component(_dir "${VARNOK_TEE_CLIENT}" DIRECTORY)
    get_filename_component(_dir "${_dir}/../include" ABSOLUTE)
    set(VARNOK_TEE_CLIENT_INCLUDE_DIR "${_dir}" CACHE PATH "" FORCE)
  endif()
  if(NOT EXISTS "${VARNOK_TEE_CLIENT_INCLUDE_DIR}/tee_client_api.h")
    message(FATAL_ERROR "no tee_client_api.h in VARNOK_TEE_CLIENT_INCLUDE_DIR=${VARNOK_TEE_CLIENT_INCLUDE_DIR}")
  endif()
  add_library(varnok::teec SHARED IMPORTED)
  set_target_properties(varnok::teec PROPERTIES
    IMPORTED_LOCATION "${VARNOK_TEE_CLIENT}"
    INTERFACE_INCLUDE_DIRECTORIES "${VARNOK_TEE_CLIENT_INCLUDE_DIR}")
  set(VARNOK_TEEC_LIBRARY varnok::teec)
endif()

# Below the board's client, the stand-in TEE driver (VARNOK_TEE_DRIVER_STAND_IN):
# the address translation is the stand-in's too.
if(VARNOK_TEE_DRIVER_STAND_IN)
  set(VARNOK_HALVEX_LIBRARY halvex)
  message(STATUS "varnok: TEE client ${VARNOK_TEE_CLIENT} over the stand-in TEE driver")
  return()
endif()

# The address translation has no pkg-config module on the boards we know:
# the library is looked for in the usual places (CMAKE_SYSROOT,
# CMAKE_PREFIX_PATH) unless named.
find_library(VARNOK_HALVEX_LIBRARY_PATH NAMES halvex Halvex DOC "The board's libhalvex (or libHalvex)")
if(NOT VARNOK_HALVEX_LIBRARY_PATH)
  message(FATAL_ERROR "a board build needs the board's libhalvex: set VARNOK_HALVEX_LIBRARY_PATH")
endif()
get_filename_component(_dir "${VARNOK_HALVEX_LIBRARY_PATH}" DIRECTORY)
find_path(VARNOK_HALVEX_INCLUDE_DIR halvex.h HINTS "${_dir}/../include" DOC "Folder holding the board's halvex.h")
if(NOT VARNOK_HALVEX_INCLUDE_DIR)
  message(FATAL_ERROR "no halvex.h found: set VARNOK_HALVEX_INCLUDE_DIR")
endif()
add_library(varnok::halvex SHARED IMPORTED)
set_target_properties(varnok::halvex PROPERTIES
  IMPORTED_LOCATION "${VARNOK_HALVEX_LIBRARY_PATH}"
  INTERFACE_INCLUDE_DIRECTORIES "${VARNOK_HALVEX_INCLUDE_DIR}")
set(VARNOK_HALVEX_LIBRARY varnok::halvex)
message(STATUS "varnok board libraries: TEE client ${VARNOK_TEE_CLIENT}, address translation ${VARNOK_HALVEX_LIBRARY_PATH}")
