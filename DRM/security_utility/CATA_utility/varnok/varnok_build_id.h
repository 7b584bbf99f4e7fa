/* SPDX-License-Identifier: BSD-2-Clause */
// The banner's build id: commit, date and time. Internal; the only source
// that is compiled again when the build id changes is varnok_build_id.cpp.
#ifndef VARNOK_BUILD_ID_H
#define VARNOK_BUILD_ID_H

namespace varnok {

extern const char kGitCommit[];
extern const char kBuildDate[];
extern const char kBuildTime[];

} // namespace varnok

#endif
