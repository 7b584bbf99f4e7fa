// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target of the report parser: any bytes, as a capture could hold
// them. Checked for every input:
//  - the reports and counts do not depend on how the input is cut into
//    chunks (the first byte chooses a chunk size);
//  - every line is counted once, as report line or other;
//  - each report found, written again as the library writes it, reads
//    back as exactly that report and nothing else.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "report_parser.h"

namespace {

class Collect : public vp::ReportSink {
  public:
    void onReport(const vp::Report &r) override { reports.push_back(r); }
    std::vector<vp::Report> reports;
};

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "varnok-profile fuzz check failed: %s\n", what);
    abort();
}

bool same(const vp::Report &a, const vp::Report &b) {
    if (a.duration != b.duration || a.length != b.length || a.through != b.through ||
        a.peakCount != b.peakCount || a.maxPeak != b.maxPeak || a.maxTaPeak != b.maxTaPeak ||
        a.peakAvg != b.peakAvg || a.avg != b.avg || a.totalAvg != b.totalAvg || a.span != b.span ||
        a.caTa != b.caTa || a.prevInvoke != b.prevInvoke || a.afterInvoke != b.afterInvoke ||
        a.recordCount != b.recordCount) {
        return false;
    }
    for (size_t i = 0; i < a.recordCount; ++i) {
        if (a.records[i].nameView() != b.records[i].nameView() || a.records[i].step != b.records[i].step ||
            a.records[i].timeMs != b.records[i].timeMs) {
            return false;
        }
    }
    return true;
}

bool sameCounts(const vp::ParseCounts &a, const vp::ParseCounts &b) {
    return a.lines == b.lines && a.reports == b.reports && a.cutOff == b.cutOff && a.broken == b.broken &&
           a.badLines == b.badLines && a.otherLines == b.otherLines;
}

vp::ParseCounts parse(const uint8_t *data, size_t size, size_t chunk, Collect *out) {
    vp::Parser p(*out);
    p.beginInput(0);
    for (size_t at = 0; at < size; at += chunk) {
        p.feed(reinterpret_cast<const char *>(data) + at, std::min(chunk, size - at));
    }
    p.endInput();
    return p.counts();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Collect whole;
    const vp::ParseCounts counts = parse(data, size, size == 0 ? 1 : size, &whole);
    Collect chunked;
    const size_t chunk = size == 0 ? 1 : 1 + data[0] % 61u;
    if (!sameCounts(parse(data, size, chunk, &chunked), counts) ||
        chunked.reports.size() != whole.reports.size()) {
        fail("the counts depend on the chunk size");
    }
    for (size_t i = 0; i < whole.reports.size(); ++i) {
        if (!same(whole.reports[i], chunked.reports[i])) {
            fail("a report depends on the chunk size");
        }
    }

    size_t lines = 0;
    for (size_t i = 0; i < size; ++i) {
        lines += data[i] == '\n' ? 1u : 0u;
    }
    if (size != 0 && data[size - 1] != '\n') {
        ++lines;
    }
    if (counts.lines != lines || counts.reports != whole.reports.size() ||
        counts.reports * 3 > counts.lines) {
        fail("lines or reports miscounted");
    }

    for (const vp::Report &r : whole.reports) {
        const std::string text = vp::formatReport(r);
        Collect again;
        const vp::ParseCounts c =
            parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), text.size(), &again);
        if (again.reports.size() != 1 || c.skipped() != 0 || c.badLines != 0 || !same(again.reports[0], r)) {
            fail("a report does not read back as written");
        }
    }
    return 0;
}
