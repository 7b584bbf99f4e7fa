# SPDX-License-Identifier: BSD-2-Clause
# libvarnok, the client library of the SVP trusted application in OP-TEE,
# with its tools as a package of their own. Written from
# docs/integration.md ("Yocto and Buildroot recipes"); it has not been
# built here (no Yocto build runs in this project's CI): the tree's test
# recipes.match_tree checks only that its version, licence checksum and
# CMake settings match the tree.
#
# Build host: CMake 3.20 or later (Yocto 4.0 "kirkstone" ships 3.22), a
# C99 and C++17 compiler: GCC 8 or Clang 7 at the least (C++17 with
# <string_view>); CI builds with GCC 12 and 14 and Clang 14 and 19 only.
# C library: glibc is the only one it is built with today; musl has not
# been tried.
SUMMARY = "Client library of the SVP trusted application in OP-TEE"
HOMEPAGE = "${VARNOK_GIT_URI}"
LICENSE = "BSD-2-Clause"
LIC_FILES_CHKSUM = "file://LICENSE;md5=a2a265064c1ea086082e0fb70d9db588"

# Where the source is and which release: set them in the board's layer
# (a .bbappend or local.conf). The release tag is v${PV}; SRCREV is the
# commit that the tag names (git rev-parse v${PV}^{commit}), pinned so
# that a fetch is reproducible and the banner names it.
VARNOK_GIT_URI ?= "git://git.example.invalid/varnok.git;protocol=https"
VARNOK_GIT_BRANCH ?= "main"
VARNOK_RELEASE_TAG ?= "v${PV}"
SRCREV ?= "INVALID"
SRC_URI = "${VARNOK_GIT_URI};branch=${VARNOK_GIT_BRANCH}"
S = "${WORKDIR}/git"

# The address translation, libhalvex, comes from the board's support
# package: name its recipe, and the package that installs libhalvex.so.
# That library has no version in its name, so Yocto's default split puts
# it into the -dev package: the board's recipe must ship it in its
# runtime package (FILES:${PN} += "${libdir}/libhalvex.so",
# FILES_SOLIBSDEV = "", INSANE_SKIP:${PN} += "dev-so"), and this recipe
# depends on that runtime package, never on its -dev.
VARNOK_HALVEX_RECIPE ?= "halvex"
VARNOK_HALVEX_RUNTIME_PACKAGE ?= "${VARNOK_HALVEX_RECIPE}"

# OP-TEE's client (optee_client) installs no pkg-config file with its
# CMake or Make build, so the library and header are named, not a
# pkg-config module. A board layer whose client installs teec.pc may set
# VARNOK_TEE_CLIENT_SETTING = "-DVARNOK_TEE_CLIENT=pkg-config" and inherit
# pkgconfig.
DEPENDS = "optee-client ${VARNOK_HALVEX_RECIPE}"
# varnok-doctor checks a trusted application's SHA-256 digest with nettle
# (without it, the file's sizes only). <sys/sdt.h> (systemtap) adds the
# library's USDT probes when the build finds it (VARNOK_PROBES=AUTO).
DEPENDS += "nettle"
VARNOK_TEE_CLIENT_SETTING ?= "-DVARNOK_TEE_CLIENT=${STAGING_LIBDIR}/libteec.so \
                              -DVARNOK_TEE_CLIENT_INCLUDE_DIR=${STAGING_INCDIR}"

inherit cmake

# varnok-profile reads copied captures and is usually run on the build
# machine: "0" leaves it out of the image.
VARNOK_PROFILE ?= "1"
# tee-supplicant looks for <uuid>.ta in <folder>/optee_armtz; with
# usrmerge that folder is /usr/lib (nonarch_base_libdir).
EXTRA_OECMAKE = " \
    ${VARNOK_TEE_CLIENT_SETTING} \
    -DVARNOK_HALVEX_LIBRARY_PATH=${STAGING_LIBDIR}/libhalvex.so \
    -DVARNOK_HALVEX_INCLUDE_DIR=${STAGING_INCDIR} \
    -DVARNOK_TA_FOLDERS=${nonarch_base_libdir} \
    -DVARNOK_BUILD_TESTS=OFF \
    -DVARNOK_BUILD_DOCTOR=ON \
    -DVARNOK_BUILD_PROFILE=${@'ON' if d.getVar('VARNOK_PROFILE') == '1' else 'OFF'} \
    -DVARNOK_GIT_COMMIT=${SRCREV} \
"

# The tools as their own package; the library alone in ${PN}.
PACKAGES =+ "${PN}-tools"
FILES:${PN}-tools = "${bindir}/varnok-doctor ${bindir}/varnok-profile ${datadir}/varnok-tools"
RDEPENDS:${PN} += "${VARNOK_HALVEX_RUNTIME_PACKAGE}"
# Without a running tee-supplicant the first session open waits forever.
RRECOMMENDS:${PN} += "optee-client"
