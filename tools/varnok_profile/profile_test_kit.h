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

#include <gtest/gtest.h>

#include "harness.h"
#include "profile_tool.h"

namespace vpt {

const uint32_t kLength = 1000;

struct Request {
    uint32_t start;
    uint32_t end;
    std::vector<vt::Record> records;
};

// A stream's requests through the library at the given level; the buffer
// stays locked and the library's output is left to be taken.
void decrypt(int32_t level, const std::vector<Request> &requests);
// A stream played through the library at the given level; returns what
// the reports went to: the profile file at level 2, standard error else.
std::string play(int32_t level, const std::vector<Request> &requests);

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

using vt::MemoryFile;

// The tool's command line: its name, then args (vt::ArgvOf points into it).
std::vector<std::string> commandLine(const std::vector<std::string> &args);
// The tool run in this process, its standard output and error in memory.
ToolRun tool(const std::vector<std::string> &args);

// The numbers of the summary's row that begins with the label.
std::vector<long long> row(const std::string &summary, const std::string &label);
std::string firstLine(const std::string &s);
// From where start is first found to the end of its line; "" when it is
// not found.
std::string readLine(const std::string &summary, const std::string &start);

// Three records, X, Y and Z, at these times.
std::vector<vt::Record> xyz(uint32_t x, uint32_t y, uint32_t z);
// Five requests, two of them peaks (40 and 33 ms): four reports, as the
// first request comes before any peak.
extern const std::vector<Request> kCaptureStream;

// The files of the scratch folder, sorted.
std::vector<std::string> filesHere();

// The figures the tool gathers from a text of reports, read as one input.
vp::Profile profileOf(const std::string &text);
// The requests' CA-TA summed, a negative one (the clocks disagree) as 0.
uint64_t caTaSum(const vp::Profile &profile);

// A table case's name as its test's name (the harness's).
using vt::CaseName;

} // namespace vpt

#endif
