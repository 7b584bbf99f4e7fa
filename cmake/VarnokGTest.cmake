# GoogleTest for the test suite: the installed package on the host. A cross
# build compiles Debian's GoogleTest sources (package googletest) for the
# target instead, since the host's libgtest cannot run there.
set(VARNOK_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources compiled for the target in cross builds")

if(CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
  if(NOT EXISTS "${VARNOK_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "no GoogleTest sources in VARNOK_GTEST_SOURCE_DIR=${VARNOK_GTEST_SOURCE_DIR} "
      "(apt-get install googletest, or set VARNOK_BUILD_TESTS=OFF)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gtest_main, the names the package has.
  add_subdirectory("${VARNOK_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
elseif(NOT TARGET GTest::gtest)
  find_package(GTest REQUIRED)
endif()
