# SPDX-License-Identifier: BSD-2-Clause
# What the product links: the host stand-ins in platform/ (the default), or
# the board's own TEE client and address translation. A board build builds
# neither the stand-ins nor what needs them (tests, demo, benchmarks, fuzz
# targets); it is checked by linking alone.
#
# Sets VARNOK_USE_STAND_INS, VARNOK_TEEC_LIBRARY, VARNOK_HALVEX_LIBRARY,
# VARNOK_TEE_CLIENT_KIND (host, pkg-config or path) and, where the TEE
# client comes through pkg-config, VARNOK_TEEC_PC_MODULE, or where it is
# named by its path, VARNOK_TEEC_LINK_NAME (teec for libteec.so): what the
# installed package files say of it, never a path of the build machine.

# A board's shared library as the imported TARGET: FILE with the headers of
# INCLUDE_DIR.
function(varnok_import_board_library target file include_dir)
  add_library(${target} SHARED IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}")
endfunction()

set(VARNOK_TEE_CLIENT "host" CACHE STRING
  "TEE client the library links: host (the stand-in), pkg-config (module teec or libteec) or the path of the board's libteec")
set(VARNOK_TEE_CLIENT_INCLUDE_DIR "" CACHE PATH
  "Folder holding the board's tee_client_api.h when VARNOK_TEE_CLIENT is a path (default: ../include beside it, or the root's usr/include)")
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
  set(VARNOK_TEE_CLIENT_KIND host)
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
  set(VARNOK_TEE_CLIENT_KIND pkg-config)
else()
  # The path as the board sees it (/usr/lib/...): with a sysroot it lies in
  # the sysroot, always (a multiarch build machine may have a file of the
  # same path outside it). A path already inside the sysroot is taken as is.
  set(_file "${VARNOK_TEE_CLIENT}")
  if(CMAKE_SYSROOT AND IS_ABSOLUTE "${_file}")
    file(TO_CMAKE_PATH "${CMAKE_SYSROOT}" _root)
    string(REGEX REPLACE "/+$" "" _root "${_root}")
    string(FIND "${_file}" "${_root}/" _at)
    if(NOT _at EQUAL 0)
      set(_file "${_root}${_file}")
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${VARNOK_TEE_CLIENT}" OR NOT EXISTS "${_file}")
    message(FATAL_ERROR "VARNOK_TEE_CLIENT is host, pkg-config or the absolute path of the board's "
      "libteec; ${VARNOK_TEE_CLIENT} is none of them (looked for ${_file})")
  endif()
  get_filename_component(_name "${_file}" NAME)
  if(NOT _name MATCHES "^lib(.+)\\.so(\\.[0-9.]+)?$")
    message(FATAL_ERROR "VARNOK_TEE_CLIENT names ${_name}, not a shared library lib<name>.so")
  endif()
  set(VARNOK_TEEC_LINK_NAME "${CMAKE_MATCH_1}")
  if(NOT VARNOK_TEE_CLIENT_INCLUDE_DIR)
    # ../include beside the library; on a multiarch root (usr/lib/<triplet>,
    # Debian's) the root's usr/include; then the sysroot's.
    get_filename_component(_dir "${_file}" DIRECTORY)
    set(_candidates "${_dir}/../include")
    get_filename_component(_parent "${_dir}" DIRECTORY)
    get_filename_component(_parent_name "${_parent}" NAME)
    if(_parent_name STREQUAL "lib")
      list(APPEND _candidates "${_parent}/../include")
    endif()
    if(CMAKE_SYSROOT)
      list(APPEND _candidates "${CMAKE_SYSROOT}/usr/include")
    endif()
    foreach(_candidate IN LISTS _candidates)
      get_filename_component(_candidate "${_candidate}" ABSOLUTE)
      if(EXISTS "${_candidate}/tee_client_api.h")
        set(VARNOK_TEE_CLIENT_INCLUDE_DIR "${_candidate}" CACHE PATH "" FORCE)
        break()
      endif()
    endforeach()
    if(NOT VARNOK_TEE_CLIENT_INCLUDE_DIR)
      string(REPLACE ";" ", " _candidates "${_candidates}")
      message(FATAL_ERROR "no tee_client_api.h in ${_candidates}: set VARNOK_TEE_CLIENT_INCLUDE_DIR")
    endif()
  elseif(NOT EXISTS "${VARNOK_TEE_CLIENT_INCLUDE_DIR}/tee_client_api.h")
    message(FATAL_ERROR "no tee_client_api.h in VARNOK_TEE_CLIENT_INCLUDE_DIR=${VARNOK_TEE_CLIENT_INCLUDE_DIR}")
  endif()
  varnok_import_board_library(varnok::teec "${_file}" "${VARNOK_TEE_CLIENT_INCLUDE_DIR}")
  set(VARNOK_TEEC_LIBRARY varnok::teec)
  set(VARNOK_TEE_CLIENT_KIND path)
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
varnok_import_board_library(varnok::halvex "${VARNOK_HALVEX_LIBRARY_PATH}" "${VARNOK_HALVEX_INCLUDE_DIR}")
set(VARNOK_HALVEX_LIBRARY varnok::halvex)
message(STATUS "varnok board libraries: TEE client ${VARNOK_TEE_CLIENT}, address translation ${VARNOK_HALVEX_LIBRARY_PATH}")
