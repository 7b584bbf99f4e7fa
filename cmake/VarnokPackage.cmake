# SPDX-License-Identifier: BSD-2-Clause
# The package configuration: pkg-config files written at install time for
# the prefix installed to, and the CMake package (find_package(varnok)).
# The install rules of the targets sit beside the targets.
include(CMakePackageConfigHelpers)

set(VARNOK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/varnok")
set(VARNOK_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The .pc files are written at install time, so that they name the prefix
# actually installed to (cmake --install --prefix ...).
# varnok_install_pc(<name> <component> [EXCLUDE_FROM_ALL]): <name>.pc from
# cmake/<name>.pc.in, with the VARNOK_PC_* variables set where it is called.
function(varnok_install_pc name component)
  set(_all ${ARGN})
  set(_out "${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc")
  install(CODE "
    set(VARNOK_PC_TEMPLATE \"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in\")
    set(VARNOK_PC_OUTPUT \"${_out}\")
    set(VARNOK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(VARNOK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(VARNOK_PC_VERSION \"${PROJECT_VERSION}\")
    set(VARNOK_PC_REQUIRES \"${VARNOK_PC_REQUIRES}\")
    set(VARNOK_PC_LIBS_PRIVATE \"${VARNOK_PC_LIBS_PRIVATE}\")
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VarnokWritePc.cmake\")"
    COMPONENT ${component} ${_all})
  install(FILES "${_out}" DESTINATION "${VARNOK_PKGCONFIG_DIR}" COMPONENT ${component} ${_all})
endfunction()
# varnok_install_package(<component>): varnokConfig.cmake and its version file.
function(varnok_install_package component)
  configure_package_config_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/varnokConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/varnokConfig.cmake" INSTALL_DESTINATION "${VARNOK_CMAKE_DIR}")
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/varnokConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/varnokConfig.cmake" "${PROJECT_BINARY_DIR}/varnokConfigVersion.cmake"
    DESTINATION "${VARNOK_CMAKE_DIR}" COMPONENT ${component})
endfunction()
