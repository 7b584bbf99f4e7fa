/* SPDX-License-Identifier: BSD-2-Clause */
// The parts of varnok-profile: the figures gathered from the reports
// (figures.cpp), the summary (summary.cpp), the CSV file (csv.cpp), the
// picture (picture.cpp), and the command line, the inputs, the outputs'
// rules and the messages (profile_tool.cpp).
#ifndef VARNOK_PROFILE_PROFILE_TOOL_INTERNAL_H
#define VARNOK_PROFILE_PROFILE_TOOL_INTERNAL_H

#include <stddef.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "profile_tool.h"

namespace vp {

template <typename T> T atPercentile(const std::vector<T> &sorted, double p) {
    if (sorted.empty()) {
        return T{};
    }
    const double n = static_cast<double>(sorted.size());
    size_t rank = static_cast<size_t>(std::ceil(p * n));
    rank = std::max<size_t>(rank, 1);
    return sorted[std::min(rank, sorted.size()) - 1];
}

template <typename T> std::vector<T> sortedCopy(const std::vector<T> &v) {
    std::vector<T> s(v);
    std::sort(s.begin(), s.end());
    return s;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The output, under the rules of the library's profile file: what is at
// the path is looked at first (lstat) and must be a regular file of this
// user's with no other name (a hard link could be any file), or nothing,
// and then the output is created (O_EXCL); the open follows no symbolic
// link, never blocks, and must find the very file that was looked at, so
// that a FIFO or a device swapped in is never written. Nor is one of the
// files in keep. Emptied only once all that is known. -1 with the reason
// in *why.
int openOutput(const std::string &path, const std::vector<FileId> &keep, bool *created, std::string *why);

// The CSV file with its header, added to keep; false when it cannot be
// written, said.
bool openCsv(const std::string &path, std::vector<FileId> *keep, FILE **csv, FILE *err);

} // namespace vp

#endif
