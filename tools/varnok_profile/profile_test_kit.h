/* SPDX-License-Identifier: BSD-2-Clause */
// varnok-profile on reports that the library itself wrote (the test copy,
// with scripted clock and trusted-application records), on console
// captures made from them, and on inputs that are not reports at all.
// What the test files share: the stream played through the library and
// the tool run in the same process.
#ifndef VARNOK_PROFILE_PROFILE_TEST_KIT_H
#define VARNOK_PROFILE_PROFILE_TEST_KIT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vpt {

const uint32_t kLength = 1000;

struct Request {
    uint32_t start;
    uint32_t end;
    std::vector<vt::Record> records;
};

// A stream played through the library at the given level; returns what
// the reports went to: the profile file at level 2, standard error else.
std::string play(int32_t level, const std::vector<Request> &requests);

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string takeStream(FILE *f, char *const *buf, const size_t *size);
ToolRun tool(const std::vector<std::string> &args);
// The numbers of the summary's row that begins with the label.
std::vector<long long> row(const std::string &summary, const std::string &label);
std::string firstLine(const std::string &s);
std::string readLine(const std::string &summary, const std::string &start);

std::vector<vt::Record> xyz(uint32_t x, uint32_t y, uint32_t z);
extern const std::vector<Request> kCaptureStream;

// The files of the scratch folder, sorted.
std::vector<std::string> filesHere();

} // namespace vpt

#endif
