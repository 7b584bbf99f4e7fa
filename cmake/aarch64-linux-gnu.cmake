# SPDX-License-Identifier: BSD-2-Clause
# 64-bit ARM Linux.
#   apt-get install --no-install-recommends g++-aarch64-linux-gnu qemu-user
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VARNOK_TARGET_TRIPLET aarch64-linux-gnu)
set(VARNOK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
