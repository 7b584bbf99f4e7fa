# Installation, following GNUInstallDirs:
#   component runtime      lib/libvarnok.so.1.0.0 and its SONAME link
#   component development  the libvarnok.so link, include/varnok.h,
#                          lib/pkgconfig/varnok.pc, lib/cmake/varnok/ (varnok::varnok)
#   component stand-ins    the host stand-ins (libteec.so.1, libsvp_ta_sim.so,
#                          libhalvex.so), their headers and lib/pkgconfig/teec.pc;
#                          part of a plain install only with VARNOK_INSTALL_STAND_INS
# A device image takes the runtime component alone:
#   cmake --install build --component runtime
include(CMakePackageConfigHelpers)

option(VARNOK_INSTALL_STAND_INS "Install the host stand-ins (libteec, libsvp_ta_sim, libhalvex) for host development" OFF)
if(VARNOK_INSTALL_STAND_INS AND NOT VARNOK_USE_STAND_INS)
  message(FATAL_ERROR "VARNOK_INSTALL_STAND_INS needs VARNOK_TEE_CLIENT=host: a board build has no stand-ins")
endif()

set(VARNOK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/varnok")
set(VARNOK_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(_varnok_dir "${PROJECT_SOURCE_DIR}/DRM/security_utility/CATA_utility/varnok")

install(TARGETS varnok EXPORT varnokTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development)
# Only what a caller needs: varnok.h. The trusted application's interface
# (varnok_ta.h) is the library's business.
install(FILES "${_varnok_dir}/varnok.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development)
install(EXPORT varnokTargets NAMESPACE varnok:: DESTINATION "${VARNOK_CMAKE_DIR}" COMPONENT development)

if(VARNOK_USE_STAND_INS)
  # The exported library names the stand-ins it was linked with, so they
  # always have install rules; without the option only an explicit
  # --component stand-ins installs them (e.g. into a fake board sysroot).
  if(VARNOK_INSTALL_STAND_INS)
    set(_all "")
  else()
    set(_all EXCLUDE_FROM_ALL)
  endif()
  # The installed libteec finds the simulated trusted application beside it.
  set_target_properties(teec PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(_target teec svp_ta_sim halvex)
    target_include_directories(${_target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endforeach()
  install(TARGETS teec svp_ta_sim halvex EXPORT varnokStandInTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT stand-ins ${_all})
  install(FILES
      "${PROJECT_SOURCE_DIR}/platform/teec/include/tee_client_api.h"
      "${PROJECT_SOURCE_DIR}/platform/teec/include/tee_sim.h"
      "${PROJECT_SOURCE_DIR}/platform/svp_ta/include/svp_ta_sim.h"
      "${PROJECT_SOURCE_DIR}/platform/halvex/include/halvex.h"
      "${PROJECT_SOURCE_DIR}/platform/halvex/include/halvex_sim.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT stand-ins ${_all})
  install(EXPORT varnokStandInTargets NAMESPACE varnok:: DESTINATION "${VARNOK_CMAKE_DIR}"
    COMPONENT stand-ins ${_all})
endif()

# What varnok.pc asks of the TEE client: a path build names its file, the
# others go through pkg-config (the installed stand-in's teec.pc on a host).
if(VARNOK_USE_STAND_INS OR VARNOK_TEE_CLIENT STREQUAL "pkg-config")
  set(VARNOK_PC_REQUIRES "Requires: ${VARNOK_TEEC_PC_MODULE}")
  set(VARNOK_PC_TEEC_LIBS "")
  set(VARNOK_PC_TEEC_CFLAGS "")
else()
  set(VARNOK_PC_REQUIRES "")
  set(VARNOK_PC_TEEC_LIBS " ${VARNOK_TEE_CLIENT}")
  set(VARNOK_PC_TEEC_CFLAGS " -I${VARNOK_TEE_CLIENT_INCLUDE_DIR}")
endif()

# The .pc files are written at install time, so that they name the prefix
# actually installed to (cmake --install --prefix ...).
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
    set(VARNOK_PC_TEEC_LIBS \"${VARNOK_PC_TEEC_LIBS}\")
    set(VARNOK_PC_TEEC_CFLAGS \"${VARNOK_PC_TEEC_CFLAGS}\")
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VarnokWritePc.cmake\")"
    COMPONENT ${component} ${_all})
  install(FILES "${_out}" DESTINATION "${VARNOK_PKGCONFIG_DIR}" COMPONENT ${component} ${_all})
endfunction()
varnok_install_pc(varnok development)
if(VARNOK_USE_STAND_INS)
  varnok_install_pc(teec stand-ins ${_all})
endif()

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/varnokConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/varnokConfig.cmake" INSTALL_DESTINATION "${VARNOK_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/varnokConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/varnokConfig.cmake" "${PROJECT_BINARY_DIR}/varnokConfigVersion.cmake"
  DESTINATION "${VARNOK_CMAKE_DIR}" COMPONENT development)
