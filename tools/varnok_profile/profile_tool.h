/* SPDX-License-Identifier: BSD-2-Clause */
// varnok-profile: the figures gathered from the reports, the summary
// table, the CSV file and the picture (drawn by gnuplot).
#ifndef VARNOK_PROFILE_PROFILE_TOOL_H
#define VARNOK_PROFILE_PROFILE_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "report_parser.h"

namespace vp {

struct Stage {
    std::string name;
    std::vector<uint32_t> steps; // per report that has it, summed if it repeats
    uint64_t sum = 0;
};

struct Slow {
    uint64_t report; // from 1, over all inputs
    size_t input;
    uint64_t line;
    uint32_t duration;
    uint32_t span;
    int64_t outside;
    uint32_t prevInvoke;
    std::vector<std::pair<size_t, uint32_t>> stages; // stage index, step
};

struct Peak {
    uint64_t report;
    size_t input;
    uint64_t line;
    uint32_t duration;
    uint32_t span;
    uint32_t prevInvoke;
};

// Everything the summary and the picture need; per report only the
// figures that percentiles and the picture use are kept.
class Profile : public ReportSink {
  public:
    static constexpr size_t kSlowest = 10;

    // Optional: every report is written to csv as it comes.
    explicit Profile(FILE *csv = nullptr, std::vector<std::string> inputNames = {});
    void onReport(const Report &r) override;

    uint64_t reports() const { return count_; }
    const std::vector<uint32_t> &durations() const { return durations_; }
    const std::vector<uint32_t> &spans() const { return spans_; }
    const std::vector<Stage> &stages() const { return stages_; }
    // Slowest first.
    std::vector<Slow> slowest() const;

    void writeSummary(FILE *out, const ParseCounts &counts) const;

  private:
    void writeCoverage(FILE *out) const;
    void writeRequests(FILE *out) const;
    void writePeaks(FILE *out) const;
    void writeStages(FILE *out) const;
    void writeSlowest(FILE *out) const;
    void writeCsvRow(const Report &r);
    size_t stageIndex(std::string_view name);

    FILE *csv_;
    std::vector<std::string> inputNames_;
    uint64_t count_ = 0;
    std::vector<uint32_t> durations_;
    std::vector<uint32_t> spans_;
    std::vector<int64_t> outside_;
    std::vector<uint32_t> through_;
    uint64_t bytes_ = 0;
    uint64_t durationSum_ = 0;
    uint64_t spanSum_ = 0;
    std::vector<Peak> peaks_;
    std::vector<Slow> slow_; // a min-heap on duration, at most kSlowest
    std::vector<Stage> stages_;
    std::unordered_map<std::string, size_t> stageByName_;
    std::vector<bool> stageHasStep_;
    // The library's statistics start over when it is loaded afresh.
    uint64_t runs_ = 0;
    uint32_t lastMaxPeak_ = 0;
    uint32_t lastPeakCount_ = 0;
    bool firstIsPeak_ = false;
    uint32_t firstPeakCount_ = 0;
    Report last_{};
};

void writeCsvHeader(FILE *csv);

// The gnuplot on PATH, or "" when there is none.
std::string findGnuplot();

// Draws the picture into path (.png or .svg) through a pipe to gnuplot;
// false with a message on err when it could not.
bool plot(const Profile &profile, const std::string &path, unsigned width, unsigned height, FILE *err);

// The whole program; returns its exit status.
int runTool(int argc, char **argv, FILE *out, FILE *err);

} // namespace vp

#endif
