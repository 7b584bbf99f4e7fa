// SPDX-License-Identifier: BSD-2-Clause
// The summary: coverage, the figures per request, the peaks, the stages
// and the slowest requests.
#include "profile_tool_internal.h"

#include <string>

namespace vp {
namespace {

// A line of a table, without the blanks a column left at its end.
void putLine(FILE *out, std::string line) {
    // A figure above the resolution gets a blank as its mark, so a row can end in one. The empty
    // check stops the loop on a line of nothing but blanks, where back() would have no character
    // to read.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    line += '\n';
    // The line is already formatted and may hold a percent sign, from the share column or from a
    // name, so it goes out with fputs() and not as a format string.
    fputs(line.c_str(), out);
}

// Figures in whole milliseconds: at the clock's resolution (0 or 1, and
// -1 for a difference of two clocks) they carry a mark, which the
// summary explains.
char resolutionMark(long long ms) { return ms >= -1 && ms <= 1 ? '~' : ' '; }

const char *const kResolutionNote =
    "  ~ at the clock's resolution: the samples are whole milliseconds, so 0 or 1 ms is anything\n"
    "    under 2 ms (and the library counts a duration of 0 as 1)\n";

} // namespace

void Profile::writeSummary(FILE *out, const ParseCounts &c) const {
    fprintf(
        out,
        "varnok-profile: %llu reports read, %llu skipped (%llu cut off at the end of an input, %llu broken "
        "by other output or not in the report format)\n",
        static_cast<unsigned long long>(c.reports), static_cast<unsigned long long>(c.skipped()),
        static_cast<unsigned long long>(c.cutOff), static_cast<unsigned long long>(c.broken));
    fprintf(out, "lines: %llu read, %llu report lines unreadable, %llu other lines ignored\n",
            static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.badLines),
            static_cast<unsigned long long>(c.otherLines));
    fputs("coverage: the library reports only once it has seen an ordinary request (<= 30 ms) and a peak\n"
          "  (> 30 ms), so the first requests of a stream are not in the reports.\n",
          out);
    // The sections below divide by count_ and take back() of sorted samples, and neither works
    // without a report. The counts above are printed first, so an input with no reports still
    // shows how many lines were read.
    if (count_ == 0) {
        fputs("no reports\n", out);
        return;
    }
    writeCoverage(out);
    writeRequests(out);
    writePeaks(out);
    writeStages(out);
    writeSlowest(out);
}

void Profile::writeCoverage(FILE *out) const {
    // The first report tells three openings apart: a peak with peak_count 1, a peak with another
    // count, and an ordinary request. After requests of 50, 45 and 10 ms, the 10 ms one is the
    // first report, with peak_count 2, and the text says up to 2 peaks.
    if (firstIsPeak_ && firstPeakCount_ == 1) {
        fputs("  The first report is the first peak: ordinary requests came before it, unreported\n"
              "  (how many is not printed).\n",
              out);
    } else if (firstIsPeak_) {
        fprintf(
            out,
            "  The first report is a peak with peak_count %u: the input begins after the stream's start.\n",
            firstPeakCount_);
    } else {
        fprintf(out,
                "  The first report is an ordinary request with peak_count %u: up to %u peak%s came\n"
                "  before it, unreported.\n",
                firstPeakCount_, firstPeakCount_, firstPeakCount_ == 1 ? "" : "s");
    }
    // A single run prints nothing; 3 runs print as started over 2 times.
    if (runs_ > 1) {
        fprintf(out, "  The library's statistics started over %llu times (loaded afresh): %llu runs.\n",
                static_cast<unsigned long long>(runs_ - 1), static_cast<unsigned long long>(runs_));
    }
}

void Profile::writeRequests(FILE *out) const {
    const std::vector<uint32_t> s = sortedCopy(spans_);
    const std::vector<int64_t> o = sortedCopy(outside_);
    const std::vector<uint32_t> t = sortedCopy(through_);
    const Spread<uint32_t> d = durationSpread();
    // long long holds both kinds of sample: unsigned durations up to 4294967295, and CA-TA, which
    // is negative when the two clocks disagree. The rows must stay in the order of the labels
    // below.
    const Spread<long long> rows[] = {
        {d.p50, d.p90, d.p99, d.max},
        {atPercentile(s, 0.5), atPercentile(s, 0.9), atPercentile(s, 0.99), s.back()},
        {atPercentile(o, 0.5), atPercentile(o, 0.9), atPercentile(o, 0.99), o.back()},
    };
    const char *const labels[] = {"duration", "TA span", "CA-TA"};
    fputs("\nper request (ms)          p50         p90         p99         max   (whole ms; the library "
          "counts 0 as 1)\n",
          out);
    bool marked = false;
    for (size_t i = 0; i < 3; ++i) {
        const Spread<long long> &r = rows[i];
        std::string line = format("  %-16s", labels[i]);
        for (const long long v : {r.p50, r.p90, r.p99, r.max}) {
            // Two blanks, a label of 16 and a figure of 11 end at column 29, where p50 ends in the
            // heading. The mark takes the column after the figure.
            line += format("%11lld%c", v, resolutionMark(v));
            marked = marked || resolutionMark(v) != ' ';
        }
        putLine(out, line);
    }
    if (marked) {
        fputs(kResolutionNote, out);
    }
    // The p50 weighs each request alike, while the MB/s figure divides summed bytes by summed
    // time, so long requests count for more. Bytes per ms divided by 1000 are MB/s: 5000 bytes/ms
    // print as 5.0.
    fprintf(out,
            "throughput: p50 %u bytes/ms per request (length / duration); %llu bytes in %llu ms of requests: "
            "%.1f MB/s\n",
            atPercentile(t, 0.5), static_cast<unsigned long long>(bytes_),
            static_cast<unsigned long long>(durationSum_),
            durationSum_ != 0 ? static_cast<double>(bytes_) / static_cast<double>(durationSum_) / 1000.0
                              : 0.0);
    // Taken from the last report as the library printed them, not computed from the samples above.
    fprintf(out,
            "the library's own figures at the last report: peak_count %u, max_peak %u, max_TA_peak %u%s\n",
            last_.peakCount, last_.maxPeak, last_.maxTaPeak, last_.maxTaPeak <= 1 ? "~" : "");
}

void Profile::writePeaks(FILE *out) const {
    // count_ is not 0 here, because writeSummary() returns before this call when it is. Two peaks
    // in four reports print as 50.00 %.
    fprintf(out, "\npeaks over %u ms: %zu of %llu reports (%.2f %%)\n", kPeakMs, peaks_.size(),
            static_cast<unsigned long long>(count_),
            100.0 * static_cast<double>(peaks_.size()) / static_cast<double>(count_));
    constexpr size_t kPeaksShown = 20;
    if (!peaks_.empty()) {
        fputs("  report   prevInvoke  duration   TA span  where\n", out);
    }
    for (size_t i = 0; i < peaks_.size() && i < kPeaksShown; ++i) {
        // The input index is checked first, so a peak without a known input name prints a question
        // mark. The temporary string from visible() lives until the whole putLine() call is done,
        // which keeps its c_str() valid for format().
        const Peak &p = peaks_[i];
        // The input's name as given: it may hold anything.
        putLine(out, format("  %6llu %12u %9u %9u%c %s:%llu", static_cast<unsigned long long>(p.report),
                            p.prevInvoke, p.duration, p.span, resolutionMark(p.span),
                            inputNames_.size() > p.input ? visible(inputNames_[p.input]).c_str() : "?",
                            static_cast<unsigned long long>(p.line)));
    }
    // With 23 peaks, 20 rows are followed by a line that counts 3 more.
    if (peaks_.size() > kPeaksShown) {
        fprintf(out, "  ... and %zu more (every report is in --csv)\n", peaks_.size() - kPeaksShown);
    }
}

void Profile::writeStages(FILE *out) const {
    fputs("\nTA stages (step ms, in order of first appearance; share of the summed TA span)\n", out);
    fprintf(out, "  %-32s%10s %10s %10s %10s\n", "stage", "p50", "p99", "max", "share");
    bool marked = false;
    for (size_t i = 0; i < stages_.size(); ++i) {
        const Stage &st = stages_[i];
        const std::string name = visible(st.name);
        // Such a stage has no samples, and steps.back() below needs at least one, so its row gets
        // dashes and the loop moves on.
        if (!stageHasStep_[i]) {
            fprintf(out, "  %-32s%10s %10s %10s %10s  (first record: a time, no step)\n", name.c_str(), "-",
                    "-", "-", "-");
            continue;
        }
        const std::vector<uint32_t> steps = sortedCopy(st.steps);
        std::string line = format("  %-32s", name.c_str());
        for (const uint32_t v : {atPercentile(steps, 0.5), atPercentile(steps, 0.99), steps.back()}) {
            line += format("%10u%c", v, resolutionMark(v));
            marked = marked || resolutionMark(v) != ' ';
        }
        // Records at 100, 103 and 105 ms give a span of 5 and steps of 3 and 2, so shares of 60.0
        // % and 40.0 %. A span sum of 0 prints 0.0 instead of dividing by it.
        line +=
            format("%8.1f %%",
                   spanSum_ != 0 ? 100.0 * static_cast<double>(st.sum) / static_cast<double>(spanSum_) : 0.0);
        putLine(out, line);
    }
    if (marked) {
        fputs(kResolutionNote, out);
    }
    // SIZE_MAX means that no names were merged. With mergedMore_ set, the text gives
    // kMergedNamesCounted as a lower bound instead of an exact count.
    if (merged_ != SIZE_MAX) {
        const std::string count = mergedMore_ ? "more than " + std::to_string(kMergedNamesCounted)
                                              : std::to_string(mergedNames_.size());
        fprintf(out,
                "  The table holds the first %zu names; the %s names after them are counted together\n"
                "  as (other names).\n",
                kMaxStages, count.c_str());
    }
}

void Profile::writeSlowest(FILE *out) const {
    const std::vector<Slow> slow = slowest();
    fprintf(out, "\nslowest %zu requests (ms)\n  report  duration   TA span     CA-TA  stages\n",
            slow.size());
    for (const Slow &w : slow) {
        std::string line = format("  %6llu %9u%c%9u%c%9lld%c ", static_cast<unsigned long long>(w.report),
                                  w.duration, resolutionMark(w.duration), w.span, resolutionMark(w.span),
                                  static_cast<long long>(w.outside), resolutionMark(w.outside));
        // Each entry pairs an index into stages_ with that request's step in ms, so stages_ must
        // keep its order once requests refer to it.
        for (size_t i = 0; i < w.stages.size(); ++i) {
            line += format("%s%s %u%s", i == 0 ? "" : ", ", visible(stages_[w.stages[i].first].name).c_str(),
                           w.stages[i].second, w.stages[i].second <= 1 ? "~" : "");
        }
        putLine(out, line);
    }
}

} // namespace vp
