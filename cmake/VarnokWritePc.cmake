# SPDX-License-Identifier: BSD-2-Clause
# Run at install time by VarnokInstall.cmake: writes a .pc file for the
# prefix being installed to. GNUInstallDirs folders may be absolute.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${VARNOK_PC_${_kind}}")
    set(VARNOK_PC_${_kind}_VALUE "${VARNOK_PC_${_kind}}")
  else()
    set(VARNOK_PC_${_kind}_VALUE "\${prefix}/${VARNOK_PC_${_kind}}")
  endif()
endforeach()
configure_file("${VARNOK_PC_TEMPLATE}" "${VARNOK_PC_OUTPUT}" @ONLY)
