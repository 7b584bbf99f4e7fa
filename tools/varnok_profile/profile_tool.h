/* SPDX-License-Identifier: BSD-2-Clause */
// varnok-profile: the figures gathered from the reports, the summary
// table, the CSV file and the picture (drawn by gnuplot).
#ifndef VARNOK_PROFILE_PROFILE_TOOL_H
#define VARNOK_PROFILE_PROFILE_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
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

// p50, p90, p99 and max of one figure over the reports, as the summary
// gives them.
template <typename T> struct Spread {
    T p50;
    T p90;
    T p99;
    T max;
};

// Everything the summary and the picture need; per report only the
// figures that percentiles and the picture use are kept. The stage table
// is bounded: names after the first kMaxStages are counted together in
// one more stage, so that memory grows only with the reports.
class Profile : public ReportSink {
  public:
    static constexpr size_t kSlowest = 10;
    static constexpr size_t kMaxStages = 256;
    // Merged names are told apart (and counted) up to this many.
    static constexpr size_t kMergedNamesCounted = 4096;

    // Optional: every report is written to csv as it comes.
    explicit Profile(FILE *csv = nullptr, std::vector<std::string> inputNames = {});
    void onReport(const Report &r) override;

    uint64_t reports() const { return count_; }
    const std::vector<uint32_t> &durations() const { return durations_; }
    const std::vector<uint32_t> &spans() const { return spans_; }
    const std::vector<int64_t> &outside() const { return outside_; }
    // Each report's prevInvoke: the library's wall clock in ms (wraps).
    const std::vector<uint32_t> &starts() const { return starts_; }
    bool stageHasStep(size_t stage) const { return stageHasStep_[stage]; }
    const std::vector<Stage> &stages() const { return stages_; }
    // The index of the stage that holds the names beyond kMaxStages, or
    // SIZE_MAX while there is none.
    size_t mergedStage() const { return merged_; }
    Spread<uint32_t> durationSpread() const;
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
    std::vector<uint32_t> starts_;
    std::vector<uint32_t> through_;
    uint64_t bytes_ = 0;
    uint64_t durationSum_ = 0;
    uint64_t spanSum_ = 0;
    std::vector<Peak> peaks_;
    std::vector<Slow> slow_; // a min-heap on duration, at most kSlowest
    std::vector<Stage> stages_;
    std::unordered_map<std::string, size_t> stageByName_;
    std::vector<bool> stageHasStep_;
    size_t merged_ = SIZE_MAX;
    std::unordered_set<std::string> mergedNames_; // up to kMergedNamesCounted
    bool mergedMore_ = false;                     // and there were more
    // The library's statistics start over when it is loaded afresh.
    uint64_t runs_ = 0;
    uint32_t lastMaxPeak_ = 0;
    uint32_t lastPeakCount_ = 0;
    bool firstIsPeak_ = false;
    uint32_t firstPeakCount_ = 0;
    Report last_{};
};

void writeCsvHeader(FILE *csv);

// A name as the terminal should show it: control bytes, bytes beyond
// ASCII and the backslash escaped (\x1b, \\).
std::string visible(std::string_view s);

// A file by device and inode, and what it is to the tool ("one of the
// inputs"): an output must not be one of the inputs.
struct FileId {
    dev_t dev;
    ino_t ino;
    const char *role;
};

// The gnuplot in an absolute folder of PATH, or "" when there is none.
std::string findGnuplot();

// The script and data handed to gnuplot; the picture goes to its
// standard output.
std::string plotScript(const Profile &profile, unsigned width, unsigned height, bool svg);

// Draws the picture into path (.png or .svg) with gnuplot, under the
// rules of the library's profile file and never over one of the files in
// keep; gnuplot is stopped once it has run for timeout seconds. False with
// a message on err when it could not.
bool plot(const Profile &profile, const std::string &path, unsigned width, unsigned height,
          const std::vector<FileId> &keep, double timeout, FILE *err);

// The whole program; returns its exit status.
int runTool(int argc, char **argv, FILE *out, FILE *err);
// main(): runTool over standard output and standard error, which it first
// makes sure are open (a closed one is said, and is an output that could
// not be written), so that no file the tool opens takes their place.
int toolMain(int argc, char **argv);

} // namespace vp

#endif
