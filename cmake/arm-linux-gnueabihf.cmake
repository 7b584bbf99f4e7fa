# SPDX-License-Identifier: BSD-2-Clause
# 32-bit ARM Linux, hard float: the device's likely word size.
#   apt-get install --no-install-recommends g++-arm-linux-gnueabihf qemu-user
#   cmake -S . -B build-arm32 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VARNOK_TARGET_TRIPLET arm-linux-gnueabihf)
set(VARNOK_QEMU qemu-arm)
# Large-file interfaces: under qemu-user the host's 64-bit directory
# offsets reach 32-bit code, and readdir() without them fails with
# EOVERFLOW. time_t stays 32 bits (struct timeb is 12 bytes, as on the device).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
