// SPDX-License-Identifier: BSD-2-Clause
#include "profile_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "varnok_files.h"

extern char **environ; // NOLINT(readability-redundant-declaration): posix_spawn hands it on

namespace vp {
namespace {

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

bool greaterDuration(const Slow &a, const Slow &b) {
    if (a.duration != b.duration) {
        return a.duration > b.duration;
    }
    return a.report < b.report; // the earlier one first among equals
}

// A text cell. One that a spreadsheet would take for a formula (it begins
// with = + - or @, or with a tab or carriage return, which some skip before
// reading a formula) is quoted with a ' before it, as spreadsheets expect
// for text; numbers are written as numbers elsewhere.
void csvField(FILE *f, std::string_view s) {
    const bool formula = !s.empty() && s[0] != '\0' && strchr("=+-@\t\r", s[0]) != nullptr;
    if (!formula && s.find_first_of(",\"\r\n") == std::string_view::npos) {
        fwrite(s.data(), 1, s.size(), f);
        return;
    }
    fputc('"', f);
    if (formula) {
        fputc('\'', f);
    }
    for (const char c : s) {
        if (c == '"') {
            fputc('"', f);
        }
        fputc(c, f);
    }
    fputc('"', f);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        return std::string(buf, static_cast<size_t>(n));
    }
    std::string s(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// A line of a table, without the blanks a column left at its end.
void putLine(FILE *out, std::string line) {
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    line += '\n';
    fputs(line.c_str(), out);
}

// Figures in whole milliseconds: at the clock's resolution (0 or 1, and
// -1 for a difference of two clocks) they carry a mark, which the
// summary explains.
char resolutionMark(long long ms) { return ms >= -1 && ms <= 1 ? '~' : ' '; }

const char *const kResolutionNote =
    "  ~ at the clock's resolution: the samples are whole milliseconds, so 0 or 1 ms is anything\n"
    "    under 2 ms (and the library counts a duration of 0 as 1)\n";

// A gnuplot string: in double quotes, every byte but letters, digits and
// a few plain signs written as an octal escape, so that the script holds
// no quote, backquote, backslash or control byte of the text's own. (A
// single-quoted string that begins or ends with a doubled quote does not
// read back as one string.)
std::string gnuplotString(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != 0 && strchr(" _-.,:()[]+=/%", ch) != nullptr);
        if (plain) {
            out += ch;
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        }
    }
    return out + "\"";
}

bool endsWith(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

std::string visible(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

Profile::Profile(FILE *csv, std::vector<std::string> inputNames)
    : csv_(csv), inputNames_(std::move(inputNames)) {}

size_t Profile::stageIndex(std::string_view name) {
    const std::string key(name);
    const auto it = stageByName_.find(key);
    if (it != stageByName_.end()) {
        return it->second;
    }
    if (stageByName_.size() == kMaxStages) {
        // A trusted application does not have this many stages: the rest
        // is counted together, and only how many names there were is kept.
        if (merged_ == SIZE_MAX) {
            merged_ = stages_.size();
            stages_.push_back(Stage{"(other names)", {}, 0});
            stageHasStep_.push_back(false);
        }
        if (mergedNames_.size() < kMergedNamesCounted) {
            mergedNames_.insert(key);
        } else if (mergedNames_.count(key) == 0) {
            mergedMore_ = true;
        }
        return merged_;
    }
    const size_t index = stages_.size();
    stages_.push_back(Stage{key, {}, 0});
    stageHasStep_.push_back(false);
    stageByName_.emplace(key, index);
    return index;
}

Spread<uint32_t> Profile::durationSpread() const {
    const std::vector<uint32_t> d = sortedCopy(durations_);
    return {atPercentile(d, 0.5), atPercentile(d, 0.9), atPercentile(d, 0.99), d.empty() ? 0u : d.back()};
}

void Profile::onReport(const Report &r) {
    ++count_;
    if (count_ == 1 || r.maxPeak < lastMaxPeak_ || r.peakCount < lastPeakCount_) {
        ++runs_; // max_peak and peak_count only grow within one process
    }
    if (count_ == 1) {
        firstIsPeak_ = r.duration > kPeakMs;
        firstPeakCount_ = r.peakCount;
    }
    lastMaxPeak_ = r.maxPeak;
    lastPeakCount_ = r.peakCount;
    last_ = r;

    durations_.push_back(r.duration);
    spans_.push_back(r.span);
    outside_.push_back(r.outsideTa());
    starts_.push_back(r.prevInvoke);
    through_.push_back(r.through);
    bytes_ += r.length;
    durationSum_ += r.duration;
    spanSum_ += r.span;
    if (r.duration > kPeakMs) {
        peaks_.push_back(Peak{count_, r.input, r.line, r.duration, r.span, r.prevInvoke});
    }

    // The first record marks where the trusted application began; each
    // later one the time since the one before, charged to its name.
    std::vector<std::pair<size_t, uint32_t>> steps;
    if (r.recordCount != 0) {
        stageIndex(r.records[0].nameView());
    }
    for (size_t i = 1; i < r.recordCount; ++i) {
        const size_t s = stageIndex(r.records[i].nameView());
        stageHasStep_[s] = true;
        auto same = std::find_if(steps.begin(), steps.end(),
                                 [s](const std::pair<size_t, uint32_t> &p) { return p.first == s; });
        if (same != steps.end()) {
            same->second += r.records[i].step;
        } else {
            steps.emplace_back(s, r.records[i].step);
        }
    }
    for (const auto &p : steps) {
        stages_[p.first].steps.push_back(p.second);
        stages_[p.first].sum += p.second;
    }

    const auto heapOrder = [](const Slow &a, const Slow &b) { return greaterDuration(a, b); };
    if (slow_.size() < kSlowest || r.duration > slow_.front().duration) {
        slow_.push_back(
            Slow{count_, r.input, r.line, r.duration, r.span, r.outsideTa(), r.prevInvoke, steps});
        std::push_heap(slow_.begin(), slow_.end(), heapOrder);
        if (slow_.size() > kSlowest) {
            std::pop_heap(slow_.begin(), slow_.end(), heapOrder);
            slow_.pop_back();
        }
    }
    if (csv_ != nullptr) {
        writeCsvRow(r);
    }
}

std::vector<Slow> Profile::slowest() const {
    std::vector<Slow> s(slow_);
    std::sort(s.begin(), s.end(), greaterDuration);
    return s;
}

void writeCsvHeader(FILE *csv) {
    fputs("input,line,report,duration_ms,length,through_per_ms,peak_count,max_peak,max_TA_peak,peak_avg,avg,"
          "total_avg,ta_span_ms,ca_ta_ms,prev_invoke,after_invoke,records",
          csv);
    for (size_t i = 1; i <= kMaxRecords; ++i) {
        fprintf(csv, ",record%zu_name,record%zu_step,record%zu_time", i, i, i);
    }
    fputc('\n', csv);
}

// Every row as wide as the header (a request with fewer records leaves
// the rest empty), so that importers keep the columns in place. A step is
// the time since the record before; the first record is where the span
// starts, so its step is 0 and a row's steps add up to its span.

void Profile::writeCsvRow(const Report &r) {
    csvField(csv_, r.input < inputNames_.size() ? inputNames_[r.input] : std::string());
    fprintf(csv_, ",%llu,%llu,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%lld,%u,%u,%zu",
            static_cast<unsigned long long>(r.line), static_cast<unsigned long long>(count_), r.duration,
            r.length, r.through, r.peakCount, r.maxPeak, r.maxTaPeak, r.peakAvg, r.avg, r.totalAvg, r.span,
            static_cast<long long>(r.outsideTa()), r.prevInvoke, r.afterInvoke, r.recordCount);
    for (size_t i = 0; i < r.recordCount; ++i) {
        fputc(',', csv_);
        csvField(csv_, r.records[i].nameView());
        fprintf(csv_, ",%u,%u", i == 0 ? 0u : r.records[i].step, r.records[i].timeMs);
    }
    for (size_t i = r.recordCount; i < kMaxRecords; ++i) {
        fputs(",,,", csv_);
    }
    fputc('\n', csv_);
}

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
            line += format("%11lld%c", v, resolutionMark(v));
            marked = marked || resolutionMark(v) != ' ';
        }
        putLine(out, line);
    }
    if (marked) {
        fputs(kResolutionNote, out);
    }
    fprintf(out,
            "throughput: p50 %u bytes/ms per request (length / duration); %llu bytes in %llu ms of requests: "
            "%.1f MB/s\n",
            atPercentile(t, 0.5), static_cast<unsigned long long>(bytes_),
            static_cast<unsigned long long>(durationSum_),
            durationSum_ != 0 ? static_cast<double>(bytes_) / static_cast<double>(durationSum_) / 1000.0
                              : 0.0);
    fprintf(out,
            "the library's own figures at the last report: peak_count %u, max_peak %u, max_TA_peak %u%s\n",
            last_.peakCount, last_.maxPeak, last_.maxTaPeak, last_.maxTaPeak <= 1 ? "~" : "");
}

void Profile::writePeaks(FILE *out) const {
    fprintf(out, "\npeaks over %u ms: %zu of %llu reports (%.2f %%)\n", kPeakMs, peaks_.size(),
            static_cast<unsigned long long>(count_),
            100.0 * static_cast<double>(peaks_.size()) / static_cast<double>(count_));
    constexpr size_t kPeaksShown = 20;
    if (!peaks_.empty()) {
        fputs("  report   prevInvoke  duration   TA span  where\n", out);
    }
    for (size_t i = 0; i < peaks_.size() && i < kPeaksShown; ++i) {
        const Peak &p = peaks_[i];
        // The input's name as given: it may hold anything.
        putLine(out, format("  %6llu %12u %9u %9u%c %s:%llu", static_cast<unsigned long long>(p.report),
                            p.prevInvoke, p.duration, p.span, resolutionMark(p.span),
                            inputNames_.size() > p.input ? visible(inputNames_[p.input]).c_str() : "?",
                            static_cast<unsigned long long>(p.line)));
    }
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
        line +=
            format("%8.1f %%",
                   spanSum_ != 0 ? 100.0 * static_cast<double>(st.sum) / static_cast<double>(spanSum_) : 0.0);
        putLine(out, line);
    }
    if (marked) {
        fputs(kResolutionNote, out);
    }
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
        for (size_t i = 0; i < w.stages.size(); ++i) {
            line += format("%s%s %u%s", i == 0 ? "" : ", ", visible(stages_[w.stages[i].first].name).c_str(),
                           w.stages[i].second, w.stages[i].second <= 1 ? "~" : "");
        }
        putLine(out, line);
    }
}

std::string findGnuplot() {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) {
            colon = dirs.size();
        }
        // An empty or relative entry means a folder relative to wherever
        // the tool runs (often a capture's folder, perhaps as root): only
        // absolute entries are searched.
        const std::string dir = dirs.substr(at, colon - at);
        std::string candidate = dir + "/gnuplot";
        struct stat st;
        if (!dir.empty() && dir[0] == '/' && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = colon + 1;
    }
    return std::string();
}

// The data go inline, as gnuplot's data blocks, and the picture to
// gnuplot's standard output: gnuplot opens no file, and no name reaches it
// but the stages' (quoted, escaped) names.
namespace {

// The durations in bins of a whole number of milliseconds (1 up to 150
// ms), each at its middle; empty bins are left out (log scale).
struct Bins {
    uint64_t width;
    std::vector<std::pair<uint64_t, uint64_t>> counts; // bin number, requests
    uint64_t most;
};

Bins durationBins(const std::vector<uint32_t> &d, uint32_t max) {
    Bins bins{std::max<uint64_t>(1, (static_cast<uint64_t>(max) + 150) / 150), {}, 1};
    std::vector<uint32_t> sorted(d);
    std::sort(sorted.begin(), sorted.end());
    for (const uint32_t v : sorted) {
        const uint64_t k = v / bins.width;
        if (bins.counts.empty() || bins.counts.back().first != k) {
            bins.counts.emplace_back(k, 0);
        }
        bins.most = std::max(bins.most, ++bins.counts.back().second);
    }
    return bins;
}

// Each report's time in seconds from the first report, from the
// library's own wall clock (prevInvoke); read as a signed 32-bit step, so
// that the clock's wrap and a report of an earlier run stay near.
std::vector<double> reportTimes(const Profile &profile) {
    const std::vector<uint32_t> &starts = profile.starts();
    std::vector<double> t;
    t.reserve(starts.size());
    for (const uint32_t v : starts) {
        t.push_back(static_cast<double>(static_cast<int32_t>(v - starts.front())) / 1000.0);
    }
    return t;
}

// 1. Every request over time, on a log scale so that ordinary requests and
// CA-TA of a millisecond or two show beside 40 ms peaks; the x range
// padded so that no request lies on an axis.
std::string requestsPlot(const Profile &profile, const std::vector<double> &times) {
    const std::vector<uint32_t> &d = profile.durations();
    uint32_t top = kPeakMs + 1;
    for (const uint32_t v : d) {
        top = std::max(top, v);
    }
    double lo = 0.0;
    double hi = 0.0;
    for (const double t : times) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    const double pad = hi > lo ? (hi - lo) * 0.02 : 0.5;
    std::string g = format("set xrange [%.3f:%.3f]\nset logscale y\nset yrange [0.8:%.0f]\n", lo - pad,
                           hi + pad, std::ceil(static_cast<double>(top) * 1.6));
    g += "set title ";
    g += gnuplotString("each request over time: its duration, the trusted application's span and CA-TA "
                       "(ms, log scale; values of 0 not drawn)");
    g += "\nset xlabel 'time (s from the first report)'\nset ylabel 'ms'\n"
         "plot $requests using 1:($2 > 0 ? $2 : NaN) with points pt 7 ps 0.9 lc rgb '#e08020' title "
         "'duration', "
         "$requests using 1:($3 > 0 ? $3 : NaN) with points pt 7 ps 0.35 lc rgb '#208040' title 'TA span', "
         "$requests using 1:($4 > 0 ? $4 : NaN) with points pt 2 ps 0.7 lc rgb '#7030a0' title 'CA-TA', "
         "30 with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'\n";
    return g;
}

// 2. The distribution, counts on a log scale, the percentiles marked.
std::string distributionPlot(const Spread<uint32_t> &spread, const Bins &bins) {
    const double xlo = -static_cast<double>(bins.width);
    const double xhi =
        static_cast<double>(std::max<uint64_t>((spread.max / bins.width + 2) * bins.width, kPeakMs + 2));
    std::string g = format("set xrange [%.1f:%.1f]\nset yrange [0.7:%llu]\nset logscale y\n", xlo, xhi,
                           static_cast<unsigned long long>(bins.most) * 4);
    g += format("set boxwidth %.1f absolute\n", static_cast<double>(bins.width) * 0.8);
    // The labels on a white ground, above the bars.
    g += "set style textbox opaque noborder\n";
    const struct {
        const char *name;
        uint32_t value;
        double height;
    } marks[] = {{"p50", spread.p50, 0.92}, {"p90", spread.p90, 0.78}, {"p99", spread.p99, 0.64}};
    for (const auto &m : marks) {
        g += format("set arrow from %u, graph 0 to %u, graph 1 nohead dt 3 lw 1.5 lc rgb '#404040'\n",
                    m.value, m.value);
        // Beside the line, on the side with room.
        const bool left = m.value > (xlo + xhi) / 2;
        g += format("set label '%s %u ms' at %u, graph %.2f %s offset character %s,0 front boxed\n", m.name,
                    m.value, m.value, m.height, left ? "right" : "left", left ? "-0.5" : "0.5");
    }
    g += format("set title 'distribution of the durations: requests per %llu ms (log scale); p50, p90, p99 "
                "marked'\nset xlabel 'duration (ms)'\nset ylabel 'requests'\n",
                static_cast<unsigned long long>(bins.width));
    g += format("set arrow from %u, graph 0 to %u, graph 1 nohead dt 2 lw 2 lc rgb '#d02020'\n", kPeakMs,
                kPeakMs);
    g += "plot $durations using 1:2 with boxes lc rgb '#1f5fbf' title 'requests', "
         "NaN with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'\n";
    return g + "unset arrow\nunset label\nunset logscale y\n";
}

// The bars of the third panel: each stage with a step and CA-TA, its
// summed ms over all requests. At most kShareBars: beyond that the largest
// stay, in order of first appearance, and the rest are summed in one bar.
struct Share {
    std::string label;
    uint64_t ms;
};

constexpr size_t kShareBars = 12;

std::vector<Share> stageShares(const Profile &profile) {
    std::vector<size_t> stages;
    for (size_t i = 0; i < profile.stages().size(); ++i) {
        if (profile.stageHasStep(i)) {
            stages.push_back(i);
        }
    }
    std::vector<size_t> kept(stages);
    uint64_t rest = 0;
    if (stages.size() > kShareBars - 1) {
        std::stable_sort(kept.begin(), kept.end(), [&profile](size_t a, size_t b) {
            return profile.stages()[a].sum > profile.stages()[b].sum;
        });
        for (size_t i = kShareBars - 2; i < kept.size(); ++i) {
            rest += profile.stages()[kept[i]].sum;
        }
        kept.resize(kShareBars - 2);
        std::sort(kept.begin(), kept.end());
    }
    std::vector<Share> shares;
    shares.reserve(kept.size() + 2);
    for (const size_t i : kept) {
        shares.push_back(Share{visible(profile.stages()[i].name), profile.stages()[i].sum});
    }
    if (kept.size() < stages.size()) {
        shares.push_back(
            Share{"(the other " + std::to_string(stages.size() - kept.size()) + " stages)", rest});
    }
    uint64_t caTa = 0;
    for (const int64_t o : profile.outside()) {
        caTa += static_cast<uint64_t>(std::max<int64_t>(o, 0));
    }
    shares.push_back(Share{"CA-TA", caTa});
    return shares;
}

// 3. The share of each stage in the time of all requests.
std::string sharesPlot(const Profile &profile, const std::vector<Share> &shares) {
    uint64_t total = 0;
    for (const Share &s : shares) {
        total += s.ms;
    }
    std::string g = "$shares << EOD\n";
    double most = 1.0;
    for (size_t i = 0; i < shares.size(); ++i) {
        const double pct =
            total != 0 ? 100.0 * static_cast<double>(shares[i].ms) / static_cast<double>(total) : 0.0;
        most = std::max(most, pct);
        g += format("%zu %.2f %llu\n", i, pct, static_cast<unsigned long long>(shares[i].ms));
    }
    g += "EOD\n";
    g += format("set xrange [-0.6:%.1f]\nset yrange [0:%.0f]\n", static_cast<double>(shares.size()) - 0.4,
                most * 1.15 + 5.0);
    g += "set title ";
    g += gnuplotString("the share of each stage in the time of all " + std::to_string(profile.reports()) +
                       " requests: the trusted application's stages and CA-TA (% of the summed durations)");
    g += "\nset xlabel ''\nset ylabel '%'\nset boxwidth 0.7 absolute\nset xtics nomirror";
    g += shares.size() > 6 ? " rotate by -25 left (" : " (";
    for (size_t i = 0; i < shares.size(); ++i) {
        g += (i == 0 ? "" : ", ") + gnuplotString(shares[i].label) + format(" %zu", i);
    }
    g += ")\nplot $shares using 1:2 with boxes lc rgb '#1f5fbf' title 'share', "
         "$shares using 1:2:(sprintf('%.1f %%', $2)) with labels offset 0,0.8 notitle\n";
    return g;
}

} // namespace

std::string plotScript(const Profile &profile, unsigned width, unsigned height, bool svg) {
    const std::vector<uint32_t> &d = profile.durations();
    const std::vector<uint32_t> &s = profile.spans();
    const std::vector<int64_t> &o = profile.outside();
    const std::vector<double> times = reportTimes(profile);
    const Spread<uint32_t> spread = profile.durationSpread();
    const Bins bins = durationBins(d, spread.max);

    std::string g = format("set terminal %s size %u,%u noenhanced font 'sans,10'\nset output\n",
                           svg ? "svg" : "pngcairo", width, height);
    // Each request: its time, duration, span and CA-TA.
    g += "$requests << EOD\n";
    for (size_t i = 0; i < d.size(); ++i) {
        g += format("%.3f %u %u %lld\n", times[i], d[i], s[i], static_cast<long long>(o[i]));
    }
    g += "EOD\n$durations << EOD\n";
    for (const auto &b : bins.counts) {
        g += format("%.1f %llu\n",
                    static_cast<double>(b.first * bins.width) + static_cast<double>(bins.width - 1) / 2.0,
                    static_cast<unsigned long long>(b.second));
    }
    g += "EOD\nset multiplot layout 3,1 title ";
    g += gnuplotString("varnok-profile: " + std::to_string(profile.reports()) +
                       " reports. The first requests of a stream are not reported: the library writes its "
                       "first report once it has seen an ordinary request and a peak.");
    // The keys stand outside, so that the three plots are equally wide.
    g += "\nset grid ytics\nset key outside right top vertical\nset style fill solid 1.0 noborder\n";
    g += requestsPlot(profile, times);
    g += distributionPlot(spread, bins);
    g += sharesPlot(profile, stageShares(profile));
    return g + "unset multiplot\n";
}

namespace {

const FileId *sameAsOneOf(const struct stat &st, const std::vector<FileId> &files) {
    for (const FileId &f : files) {
        if (f.dev == st.st_dev && f.ino == st.st_ino) {
            return &f;
        }
    }
    return nullptr;
}

// The output, under the rules of the library's profile file: what is at
// the path is looked at first (lstat) and must be a regular file of this
// user's with no other name (a hard link could be any file), or nothing,
// and then the output is created (O_EXCL); the open follows no symbolic
// link, never blocks, and must find the very file that was looked at, so
// that a FIFO or a device swapped in is never written. Nor is one of the
// files in keep. Emptied only once all that is known. -1 with the reason
// in *why.
int openOutput(const std::string &path, const std::vector<FileId> &keep, bool *created, std::string *why) {
    *created = false;
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat seen;
    const bool existed = lstat(path.c_str(), &seen) == 0;
    if (existed) {
        if (S_ISLNK(seen.st_mode)) {
            *why = "a symbolic link, not followed";
            return -1;
        }
        if (const FileId *same = sameAsOneOf(seen, keep)) {
            *why = std::string("that is ") + same->role;
            return -1;
        }
        const varnok::ProfileRefusal refusal = varnok::checkProfileFile(seen, geteuid());
        if (refusal != varnok::ProfileRefusal::None) {
            *why = varnok::profileRefusalText(refusal);
            return -1;
        }
    } else if (errno == ENOENT) {
        flags |= O_CREAT | O_EXCL;
    } else {
        *why = strerror(errno);
        return -1;
    }
    const int fd = open(path.c_str(), flags, varnok::kProfileMode);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link, not followed" : strerror(errno);
        return -1;
    }
    *created = !existed;
    struct stat st;
    const varnok::ProfileRefusal refusal =
        fstat(fd, &st) == 0 ? varnok::checkProfileFile(st, geteuid()) : varnok::ProfileRefusal::NotRegular;
    const FileId *same = refusal == varnok::ProfileRefusal::None ? sameAsOneOf(st, keep) : nullptr;
    if (refusal != varnok::ProfileRefusal::None || same != nullptr ||
        (existed && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino))) {
        *why = same != nullptr                           ? std::string("that is ") + same->role
               : refusal != varnok::ProfileRefusal::None ? varnok::profileRefusalText(refusal)
                                                         : "replaced while it was opened";
        close(fd);
        return -1;
    }
    if (existed && ftruncate(fd, 0) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    // Written in one go by gnuplot or through stdio: blocking again.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

double secondsNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What is left of a deadline, in whole milliseconds for poll (0 once it
// has passed).
int msUntil(double deadline) {
    const double left = deadline - secondsNow();
    return left <= 0 ? 0 : static_cast<int>(std::min(left * 1000.0 + 1.0, 60000.0));
}

constexpr int kGnuplotTimedOut = -2;

// Writes the script to gnuplot's pipe (non-blocking) until all is written,
// gnuplot stops reading, or the deadline passes; false for the deadline.
bool feedScript(int fd, const std::string &script, double deadline, size_t *at) {
    while (*at < script.size()) {
        struct pollfd p {
            fd, POLLOUT, 0
        };
        const int ready = poll(&p, 1, msUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return false;
        }
        if (ready < 0 || (p.revents & POLLOUT) == 0) {
            return true; // gnuplot closed its end: its complaint is what counts
        }
        const ssize_t w = write(fd, script.data() + *at, script.size() - *at);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (w <= 0) {
            return true;
        }
        *at += static_cast<size_t>(w);
    }
    return true;
}

// gnuplot, its standard input a pipe that gets the script, its standard
// output the picture; its messages go to our standard error. Its exit
// status, -1, or kGnuplotTimedOut when it had not finished by the deadline
// (it is killed then: a gnuplot that never reads or never ends must not
// hold the tool).
int runGnuplot(const std::string &gnuplot, const std::string &script, int picture, double timeout,
               FILE *err) {
    const double deadline = secondsNow() + timeout;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        fprintf(err, "varnok-profile: cannot start %s: %s\n", visible(gnuplot).c_str(), strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, picture, 1);
    std::string program = gnuplot;
    char *argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (spawned != 0) {
        close(in[1]);
        fprintf(err, "varnok-profile: cannot start %s: %s\n", visible(gnuplot).c_str(), strerror(spawned));
        return -1;
    }
    // gnuplot may stop reading early; its complaint is what counts then.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN; // NOLINT(cppcoreguidelines-pro-type-union-access)
    sigaction(SIGPIPE, &ignore, &previous);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    size_t at = 0;
    const bool inTime = feedScript(in[1], script, deadline, &at);
    close(in[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    bool killed = !inTime;
    if (killed) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    int pause = 1; // ms, doubled up to 16 while gnuplot draws
    for (;;) {
        const pid_t done = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        const int left = msUntil(deadline);
        if (left == 0) {
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        poll(nullptr, 0, std::min(left, pause));
        pause = std::min(pause * 2, 16);
    }
    if (killed) {
        return kGnuplotTimedOut;
    }
    return at == script.size() && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool plot(const Profile &profile, const std::string &path, unsigned width, unsigned height,
          const std::vector<FileId> &keep, double timeout, FILE *err) {
    const bool svg = endsWith(path, ".svg");
    const std::string name = visible(path);
    if (!svg && !endsWith(path, ".png")) {
        fprintf(err, "varnok-profile: --plot %s: the picture's name must end in .png or .svg\n",
                name.c_str());
        return false;
    }
    if (profile.reports() == 0) {
        fprintf(err, "varnok-profile: no reports: no picture written to %s\n", name.c_str());
        return false;
    }
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        fprintf(err,
                "varnok-profile: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox): no picture "
                "written to %s; the summary and the CSV file are complete\n",
                name.c_str());
        return false;
    }
    bool created = false;
    std::string why;
    const int fd = openOutput(path, keep, &created, &why);
    if (fd < 0) {
        fprintf(err, "varnok-profile: cannot write %s: %s\n", name.c_str(), why.c_str());
        return false;
    }
    fflush(err);
    const int status = runGnuplot(gnuplot, plotScript(profile, width, height, svg), fd, timeout, err);
    struct stat st;
    const bool drawn = status == 0 && fstat(fd, &st) == 0 && st.st_size != 0;
    close(fd);
    if (!drawn) {
        if (created) {
            unlink(path.c_str()); // no half picture left behind
        }
        if (status == kGnuplotTimedOut) {
            fprintf(err, "varnok-profile: gnuplot had not drawn %s after %g s (--plot-timeout): stopped it\n",
                    name.c_str(), timeout);
        } else {
            fprintf(err, "varnok-profile: gnuplot did not draw %s (its messages are above)\n", name.c_str());
        }
        return false;
    }
    return true;
}

namespace {

void usage(FILE *f) {
    fputs("usage: varnok-profile [--csv FILE] [--plot FILE.png|FILE.svg] [--plot-size WxH]\n"
          "                      [--plot-timeout S] INPUT...\n"
          "  INPUT            a profile file (debug level 2), or a console capture (level 1) with the\n"
          "                   reports among other output; - reads standard input\n"
          "  --csv FILE       one row per report with every field, every row as wide as the header\n"
          "  --plot FILE      a picture, drawn by gnuplot (Debian: gnuplot-nox): each request over time\n"
          "                   (duration, TA span, CA-TA), the distribution of the durations with p50,\n"
          "                   p90 and p99, and the share of each stage in the time of all requests\n"
          "  --plot-size WxH  its size in pixels (default 1200x900)\n"
          "  --plot-timeout S how long gnuplot may take, in seconds (default 60): then it is stopped\n"
          "  -h, --help       this text\n"
          "The summary goes to standard output. An output is made new, or is a regular file of the\n"
          "caller's with one link; it is never written through a symbolic link, nor over an input.\n"
          "Exit status: 0 done, 1 an input or a requested output (standard output too) could not be\n"
          "read or written (the rest is still done), 2 a bad command line.\n",
          f);
}

bool parseSize(const char *text, unsigned *w, unsigned *h) {
    char *end = nullptr;
    errno = 0;
    const unsigned long a = strtoul(text, &end, 10);
    if (errno != 0 || end == text || (*end != 'x' && *end != 'X')) {
        return false;
    }
    const char *second = end + 1;
    const unsigned long b = strtoul(second, &end, 10);
    if (errno != 0 || end == second || *end != '\0' || a < 100 || b < 100 || a > 10000 || b > 10000) {
        return false;
    }
    *w = static_cast<unsigned>(a);
    *h = static_cast<unsigned>(b);
    return true;
}

bool parseSeconds(const char *text, double *seconds) {
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0.001 && v <= 86400.0)) {
        return false;
    }
    *seconds = v;
    return true;
}

bool readInput(Parser &parser, int fd) {
    static char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        parser.feed(buf, static_cast<size_t>(n));
    }
}

} // namespace

namespace {

struct Command {
    std::string csvPath;
    std::string plotPath;
    unsigned width = 1200;
    unsigned height = 900;
    double plotTimeout = 60.0;
    std::vector<std::string> inputs;
};

// A control character in a name would end up in a terminal or a
// script: a name that holds one is surely a mistake.
bool outputNamesPlain(const Command &c, FILE *err) {
    const std::pair<const char *, const std::string *> outputs[] = {{"--csv", &c.csvPath},
                                                                    {"--plot", &c.plotPath}};
    for (const auto &o : outputs) {
        const std::string &name = *o.second;
        const auto bad = std::find_if(name.begin(), name.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
        });
        if (bad != name.end()) {
            fprintf(err,
                    "varnok-profile: %s %s: the name holds a control character (\\x%02x); give a name "
                    "without one\n",
                    o.first, visible(name).c_str(), static_cast<unsigned char>(*bad));
            return false;
        }
    }
    return true;
}

// An option with its value; false when it is not one or the value is bad.
bool takeValue(const std::string &a, const char *value, Command *c) {
    if (a == "--csv") {
        c->csvPath = value;
        return true;
    }
    if (a == "--plot") {
        c->plotPath = value;
        return true;
    }
    return (a == "--plot-size" && parseSize(value, &c->width, &c->height)) ||
           (a == "--plot-timeout" && parseSeconds(value, &c->plotTimeout));
}

// -1 to go on, or the exit status.
int parseCommand(int argc, char **argv, Command *c, FILE *out, FILE *err) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(out);
            return 0;
        }
        if (hasValue && takeValue(a, argv[i + 1], c)) {
            ++i;
        } else if (a == "--") {
            c->inputs.insert(c->inputs.end(), argv + i + 1, argv + argc);
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(err, "varnok-profile: bad option %s%s%s\n", a.c_str(), hasValue ? " " : "",
                    hasValue ? argv[i + 1] : "");
            usage(err);
            return 2;
        } else {
            c->inputs.push_back(a);
        }
    }
    if (c->inputs.empty()) {
        fputs("varnok-profile: no input given (- reads standard input)\n", err);
        usage(err);
        return 2;
    }
    return outputNamesPlain(*c, err) ? -1 : 2;
}

struct Input {
    std::string path; // as given
    std::string name; // as shown: (stdin) for -
    bool known;       // looked at: dev and ino hold its identity
    dev_t dev;
    ino_t ino;
    bool fifo; // waited for in the open, as for a writer
};

// Every input looked at before any output is opened, so that an output can
// be checked against them; none is held open (thousands of inputs need
// not fit the descriptor limit), each is opened when it is read, and must
// then be the file that was looked at. One that cannot be looked at is
// said now.
std::vector<Input> lookAtInputs(const std::vector<std::string> &inputs, std::vector<FileId> *ids, FILE *err) {
    std::vector<Input> seen;
    seen.reserve(inputs.size());
    for (const std::string &in : inputs) {
        const bool isStdin = in == "-";
        struct stat st;
        const bool known = isStdin ? fstat(0, &st) == 0 : stat(in.c_str(), &st) == 0;
        if (!known) {
            fprintf(err, "varnok-profile: cannot read %s: %s\n", visible(in).c_str(), strerror(errno));
        } else {
            ids->push_back(FileId{st.st_dev, st.st_ino, "one of the inputs"});
        }
        seen.push_back(Input{in, isStdin ? "(stdin)" : in, known, known ? st.st_dev : 0,
                             known ? st.st_ino : 0, known && S_ISFIFO(st.st_mode)});
    }
    return seen;
}

// The input's descriptor (0 for standard input), or -1 with the reason
// said. A FIFO given as one is waited for in the open (until its writer
// comes); anything else is opened with O_NONBLOCK, so that a FIFO swapped
// in does not hang the open, and read blocking again.
int openInput(const Input &in, FILE *err) {
    if (in.path == "-") {
        return 0;
    }
    const int fd = open(in.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (in.fifo ? 0 : O_NONBLOCK));
    if (fd < 0) {
        fprintf(err, "varnok-profile: cannot read %s: %s\n", visible(in.name).c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != in.dev || st.st_ino != in.ino) {
        fprintf(err, "varnok-profile: cannot read %s: replaced since the outputs were checked against it\n",
                visible(in.name).c_str());
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// False when an input could not be read; the others still are.
bool readInputs(const std::vector<Input> &inputs, Parser &parser, FILE *err) {
    bool all = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const int fd = inputs[i].known ? openInput(inputs[i], err) : -1;
        if (fd < 0) {
            all = false;
            continue;
        }
        parser.beginInput(i);
        if (!readInput(parser, fd)) {
            fprintf(err, "varnok-profile: error reading %s: %s\n", visible(inputs[i].name).c_str(),
                    strerror(errno));
            all = false;
        }
        parser.endInput();
        if (fd != 0) {
            close(fd);
        }
    }
    return all;
}

// False, with the reason said, when what went to out did not all arrive.
bool outWritten(FILE *out, FILE *err) {
    if (fflush(out) == 0 && ferror(out) == 0) {
        return true;
    }
    const int error = errno;
    fprintf(err, "varnok-profile: cannot write standard output: %s\n",
            ferror(out) != 0 && error == 0 ? "write error" : strerror(error));
    return false;
}

// The CSV file with its header, added to keep; false when it cannot be
// written, said.
bool openCsv(const std::string &path, std::vector<FileId> *keep, FILE **csv, FILE *err) {
    bool created = false;
    std::string why;
    const int fd = openOutput(path, *keep, &created, &why);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        keep->push_back(FileId{st.st_dev, st.st_ino, "the CSV file"});
    }
    *csv = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (*csv == nullptr) {
        if (fd >= 0) {
            why = strerror(errno);
            close(fd);
        }
        fprintf(err, "varnok-profile: cannot write %s: %s\n", visible(path).c_str(), why.c_str());
        return false;
    }
    writeCsvHeader(*csv);
    return true;
}

} // namespace

int runTool(int argc, char **argv, FILE *out, FILE *err) {
    Command c;
    const int bad = parseCommand(argc, argv, &c, out, err);
    if (bad == 0) {
        return outWritten(out, err) ? 0 : 1; // --help
    }
    if (bad > 0) {
        return bad;
    }
    std::vector<FileId> keep; // the inputs, and the CSV file for the picture
    const std::vector<Input> inputs = lookAtInputs(c.inputs, &keep, err);
    FILE *csv = nullptr;
    int status = c.csvPath.empty() || openCsv(c.csvPath, &keep, &csv, err) ? 0 : 1;
    std::vector<std::string> names;
    names.reserve(inputs.size());
    for (const Input &in : inputs) {
        names.push_back(in.name);
    }
    Profile profile(csv, names);
    Parser parser(profile);
    if (!readInputs(inputs, parser, err)) {
        status = 1;
    }
    if (csv != nullptr && fclose(csv) != 0) {
        fprintf(err, "varnok-profile: cannot write %s: %s\n", visible(c.csvPath).c_str(), strerror(errno));
        status = 1;
    }
    profile.writeSummary(out, parser.counts());
    bool outOk = outWritten(out, err);
    if (!c.plotPath.empty()) {
        if (plot(profile, c.plotPath, c.width, c.height, keep, c.plotTimeout, err)) {
            fprintf(out, "picture: %s\n", visible(c.plotPath).c_str());
            outOk = outWritten(out, err) && outOk;
        } else {
            status = 1;
        }
    }
    return outOk ? status : 1;
}

int toolMain(int argc, char **argv) {
    // A closed standard descriptor would be taken by the next file opened
    // (the CSV file would get the summary): each is held by /dev/null.
    bool closed[3] = {false, false, false};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        closed[fd] = true;
        // The lowest free number: this one, as those below are open.
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held != fd) {
            if (held >= 0) {
                close(held);
            }
            return 1; // nowhere even to say so
        }
    }
    const int status = runTool(argc, argv, stdout, stderr);
    if (closed[1]) {
        fprintf(stderr, "varnok-profile: cannot write standard output: %s\n", strerror(EBADF));
        return 1;
    }
    return status;
}

} // namespace vp
