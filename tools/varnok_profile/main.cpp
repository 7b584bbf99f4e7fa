// SPDX-License-Identifier: BSD-2-Clause
// varnok-profile: libvarnok's decrypt profile as numbers and a picture.
#include "profile_tool.h"

int main(int argc, char **argv) { return vp::toolMain(argc, argv); }
