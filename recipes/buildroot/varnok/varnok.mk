# SPDX-License-Identifier: BSD-2-Clause
################################################################################
#
# varnok
#
################################################################################
# Written from docs/integration.md; not built here: the test
# recipes.match_tree checks its version, licence hash and CMake settings
# against the tree.

# The release: its tag (Config.in, v<version>), the ref git checks out.
VARNOK_VERSION = $(call qstrip,$(BR2_PACKAGE_VARNOK_RELEASE_TAG))
VARNOK_SITE = $(call qstrip,$(BR2_PACKAGE_VARNOK_SITE))
VARNOK_SITE_METHOD = git
VARNOK_LICENSE = BSD-2-Clause
VARNOK_LICENSE_FILES = LICENSE
VARNOK_INSTALL_STAGING = YES
VARNOK_DEPENDENCIES = optee-client $(call qstrip,$(BR2_PACKAGE_VARNOK_HALVEX_PACKAGE))

# OP-TEE's client installs no pkg-config file: the library and header are
# named. tee-supplicant looks for <uuid>.ta in /usr/lib/optee_armtz with a
# merged /usr, /lib/optee_armtz without (the same folder when merged).
VARNOK_CONF_OPTS = \
	-DVARNOK_TEE_CLIENT=$(STAGING_DIR)/usr/lib/libteec.so \
	-DVARNOK_TEE_CLIENT_INCLUDE_DIR=$(STAGING_DIR)/usr/include \
	-DVARNOK_HALVEX_LIBRARY_PATH=$(STAGING_DIR)/usr/lib/libhalvex.so \
	-DVARNOK_HALVEX_INCLUDE_DIR=$(STAGING_DIR)/usr/include \
	-DVARNOK_TA_FOLDERS="/lib;/usr/lib" \
	-DVARNOK_BUILD_TESTS=OFF

ifneq ($(call qstrip,$(BR2_PACKAGE_VARNOK_GIT_COMMIT)),)
VARNOK_CONF_OPTS += -DVARNOK_GIT_COMMIT=$(call qstrip,$(BR2_PACKAGE_VARNOK_GIT_COMMIT))
endif

ifeq ($(BR2_PACKAGE_VARNOK_TOOLS),y)
VARNOK_CONF_OPTS += -DVARNOK_BUILD_DOCTOR=ON
# varnok-doctor checks a trusted application's SHA-256 digest with nettle;
# without it the doctor checks the file's sizes only.
ifeq ($(BR2_PACKAGE_NETTLE),y)
VARNOK_DEPENDENCIES += nettle
endif
else
VARNOK_CONF_OPTS += -DVARNOK_BUILD_DOCTOR=OFF
endif

ifeq ($(BR2_PACKAGE_VARNOK_PROFILE),y)
VARNOK_CONF_OPTS += -DVARNOK_BUILD_PROFILE=ON
else
VARNOK_CONF_OPTS += -DVARNOK_BUILD_PROFILE=OFF
endif

$(eval $(cmake-package))
