# SPDX-License-Identifier: BSD-2-Clause
# Shared part of the ARM Linux toolchain files; they set VARNOK_TARGET_TRIPLET,
# VARNOK_QEMU and CMAKE_SYSTEM_PROCESSOR, then include this file.
#
# Debian's cross compilers (g++-<triplet>) find their C library under
# /usr/<triplet> by themselves. For a board, pass its root file system as
# -DCMAKE_SYSROOT=/path/to/sysroot: the compilers then build against it,
# pkg-config looks only there, and the emulator loads the board's C library.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VARNOK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VARNOK_TARGET_TRIPLET}-g++)

if(CMAKE_SYSROOT)
  set(_varnok_target_root "${CMAKE_SYSROOT}")
else()
  set(_varnok_target_root "/usr/${VARNOK_TARGET_TRIPLET}")
endif()

# Libraries, headers and packages of the target only; programs of the host.
list(APPEND CMAKE_FIND_ROOT_PATH "${_varnok_target_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the host's modules. A caller who sets
# PKG_CONFIG_LIBDIR chooses for themselves.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  if(CMAKE_SYSROOT)
    set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/lib/${VARNOK_TARGET_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  else()
    # Where Debian's multiarch -dev packages for the target put theirs.
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VARNOK_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  endif()
endif()

# Test programs run under qemu user-mode emulation (no binfmt needed): -L
# points its loader at the target's C library. The loader and the C library
# must come from one root: a build machine with the target's multiarch C
# library installed (libc6:armhf, libc6:arm64) has its folders in
# /etc/ld.so.cache, which the emulated loader reads too, and would pair the
# root's loader with the host's libc.so.6 of another version (fork crashes).
# LD_LIBRARY_PATH, searched before the cache, keeps them in the cross
# compiler's root, which holds nothing but the C and C++ runtimes (it is
# also searched before the programs' run paths: a board's sysroot, which
# may hold a TEE client of its own, does without). Only a folder the root
# has: qemu looks up a path missing from the root on the host.
if(CMAKE_SYSROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOK_QEMU} -L ${_varnok_target_root})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOK_QEMU} -L ${_varnok_target_root} -E LD_LIBRARY_PATH=/lib)
endif()
