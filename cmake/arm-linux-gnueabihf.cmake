# SPDX-License-Identifier: BSD-2-Clause
# 32-bit ARM Linux, hard float: the device's likely word size.
#   apt-get install --no-install-recommends g++-arm-linux-gnueabihf qemu-user
#   cmake -S . -B build-arm32 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VARNOK_TARGET_TRIPLET arm-linux-gnueabihf)
set(VARNOK_QEMU qemu-arm)
# The large-file interfaces come from the project's CMake
# (cmake/VarnokTimeSize.cmake), as with a board's own toolchain file. time_t
# follows the flags: 32 bits with CFLAGS/CXXFLAGS="-D_TIME_BITS=32", 64 with
# "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64", else the compiler's default (32
# in Debian 12, 64 in Debian 13). The presets arm32 and arm32-time64 say it.
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
