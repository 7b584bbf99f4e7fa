# SPDX-License-Identifier: BSD-2-Clause
# With VARNOK_SANITIZE or VARNOK_BUILD_FUZZ: links a small program with the
# same -fsanitize flags, so that a missing runtime stops the configuration
# with the package to install. Debian's clang only recommends its runtime
# (libclang-rt-<version>-dev, libclang-rt-dev for its default clang); g++ brings libasan and libubsan along.
include(CheckCXXSourceCompiles)

function(varnok_check_runtime result flags source what)
  set(CMAKE_REQUIRED_FLAGS "${flags}")
  set(CMAKE_REQUIRED_LINK_OPTIONS "${flags}")
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" ${result})
  if(${result})
    return()
  endif()
  # Checked again on the next configuration, after the install.
  unset(${result} CACHE)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    string(REGEX MATCH "^[0-9]+" _major "${CMAKE_CXX_COMPILER_VERSION}")
    set(_package "libclang-rt-${_major}-dev (libclang-rt-dev for Debian's default clang)")
  else()
    set(_package "the runtimes of g++ (Debian 12 and 13: libasan8 and libubsan1, which g++ normally brings along)")
  endif()
  message(FATAL_ERROR "${what}: ${CMAKE_CXX_COMPILER} cannot link a program built with ${flags}: "
    "its runtime is missing. Install ${_package}: scripts/install-deps.sh sanitize fuzz")
endfunction()

if(VARNOK_SANITIZE)
  varnok_check_runtime(VARNOK_HAVE_SANITIZER_RUNTIME "-fsanitize=address,undefined"
    "int main() { return 0; }" "VARNOK_SANITIZE=ON")
endif()
if(VARNOK_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  varnok_check_runtime(VARNOK_HAVE_FUZZER_RUNTIME "-fsanitize=fuzzer"
    "#include <stddef.h>
    #include <stdint.h>
    extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }" "VARNOK_BUILD_FUZZ=ON")
endif()
