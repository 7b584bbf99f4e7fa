// SPDX-License-Identifier: BSD-2-Clause
#include "varnok_build_id.h"

#include "varnok_build_id.inc" // generated at build time

namespace varnok {

const char kGitCommit[] = VARNOK_GIT_COMMIT;
const char kBuildDate[] = VARNOK_BUILD_DATE;
const char kBuildTime[] = VARNOK_BUILD_TIME;

} // namespace varnok
