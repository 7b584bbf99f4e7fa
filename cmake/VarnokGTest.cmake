# SPDX-License-Identifier: BSD-2-Clause
# GoogleTest for the test suite: the installed package on the host. A cross
# build compiles Debian's GoogleTest sources (package googletest) for the
# target instead, since the host's libgtest cannot run there.
#
# Included by the top-level CMakeLists.txt while VARNOK_BUILD_TESTS is on.
# Without GoogleTest the suite is left out for this configuration, with a
# warning that says how to get it: the demo and the library build all the
# same, and the next configuration after the install finds it.
set(VARNOK_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources compiled for the target in cross builds")

if(CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
  if(NOT EXISTS "${VARNOK_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(WARNING "No GoogleTest sources in VARNOK_GTEST_SOURCE_DIR=${VARNOK_GTEST_SOURCE_DIR}: "
      "the test suite is not built. To build it, install them (scripts/install-deps.sh cross, or "
      "apt-get install googletest) and configure again; -DVARNOK_BUILD_TESTS=OFF silences this.")
    set(VARNOK_BUILD_TESTS OFF)
    return()
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gtest_main, the names the package has.
  add_subdirectory("${VARNOK_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
elseif(NOT TARGET GTest::gtest)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(WARNING "GoogleTest not found: the test suite is not built. To build it, install it "
      "(scripts/install-deps.sh test, or apt-get install libgtest-dev) and configure again; "
      "-DVARNOK_BUILD_TESTS=OFF silences this.")
    set(VARNOK_BUILD_TESTS OFF)
  endif()
endif()
