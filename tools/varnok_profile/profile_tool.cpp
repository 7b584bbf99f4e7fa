// SPDX-License-Identifier: BSD-2-Clause
#include "profile_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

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

// Names come from the trusted application: anything but printable ASCII
// is shown as '?', so a table or a plot title cannot be broken by it.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return out;
}

bool greaterDuration(const Slow &a, const Slow &b) {
    if (a.duration != b.duration) {
        return a.duration > b.duration;
    }
    return a.report < b.report; // the earlier one first among equals
}

void csvField(FILE *f, std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        fwrite(s.data(), 1, s.size(), f);
        return;
    }
    fputc('"', f);
    for (const char c : s) {
        if (c == '"') {
            fputc('"', f);
        }
        fputc(c, f);
    }
    fputc('"', f);
}

// A gnuplot single-quoted string: a quote inside is written twice.
std::string gnuplotString(std::string_view s) {
    std::string out = "'";
    for (const char c : s) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

std::string shellQuote(const std::string &s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

bool endsWith(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

Profile::Profile(FILE *csv, std::vector<std::string> inputNames)
    : csv_(csv), inputNames_(std::move(inputNames)) {}

size_t Profile::stageIndex(std::string_view name) {
    const std::string key(name);
    const auto it = stageByName_.find(key);
    if (it != stageByName_.end()) {
        return it->second;
    }
    const size_t index = stages_.size();
    stages_.push_back(Stage{key, {}, 0});
    stageHasStep_.push_back(false);
    stageByName_.emplace(key, index);
    return index;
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

void Profile::writeCsvRow(const Report &r) {
    csvField(csv_, r.input < inputNames_.size() ? inputNames_[r.input] : std::string());
    fprintf(csv_, ",%llu,%llu,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%lld,%u,%u,%zu",
            static_cast<unsigned long long>(r.line), static_cast<unsigned long long>(count_), r.duration,
            r.length, r.through, r.peakCount, r.maxPeak, r.maxTaPeak, r.peakAvg, r.avg, r.totalAvg, r.span,
            static_cast<long long>(r.outsideTa()), r.prevInvoke, r.afterInvoke, r.recordCount);
    for (size_t i = 0; i < r.recordCount; ++i) {
        fputc(',', csv_);
        csvField(csv_, r.records[i].nameView());
        fprintf(csv_, ",%u,%u", r.records[i].step, r.records[i].timeMs);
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
    const std::vector<uint32_t> d = sortedCopy(durations_);
    const std::vector<uint32_t> s = sortedCopy(spans_);
    const std::vector<int64_t> o = sortedCopy(outside_);
    const std::vector<uint32_t> t = sortedCopy(through_);
    fputs("\nper request (ms)          p50         p90         p99         max   (whole ms; the library "
          "counts 0 as 1)\n",
          out);
    fprintf(out, "  duration        %11u %11u %11u %11u\n", atPercentile(d, 0.5), atPercentile(d, 0.9),
            atPercentile(d, 0.99), d.back());
    fprintf(out, "  TA span         %11u %11u %11u %11u\n", atPercentile(s, 0.5), atPercentile(s, 0.9),
            atPercentile(s, 0.99), s.back());
    fprintf(out, "  CA-TA           %11lld %11lld %11lld %11lld\n",
            static_cast<long long>(atPercentile(o, 0.5)), static_cast<long long>(atPercentile(o, 0.9)),
            static_cast<long long>(atPercentile(o, 0.99)), static_cast<long long>(o.back()));
    fprintf(out,
            "throughput: p50 %u bytes/ms per request (length / duration); %llu bytes in %llu ms of requests: "
            "%.1f MB/s\n",
            atPercentile(t, 0.5), static_cast<unsigned long long>(bytes_),
            static_cast<unsigned long long>(durationSum_),
            durationSum_ != 0 ? static_cast<double>(bytes_) / static_cast<double>(durationSum_) / 1000.0
                              : 0.0);
    fprintf(out, "the library's own figures at the last report: peak_count %u, max_peak %u, max_TA_peak %u\n",
            last_.peakCount, last_.maxPeak, last_.maxTaPeak);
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
        fprintf(out, "  %6llu %12u %9u %9u  %s:%llu\n", static_cast<unsigned long long>(p.report),
                p.prevInvoke, p.duration, p.span,
                inputNames_.size() > p.input ? inputNames_[p.input].c_str() : "?",
                static_cast<unsigned long long>(p.line));
    }
    if (peaks_.size() > kPeaksShown) {
        fprintf(out, "  ... and %zu more (every report is in --csv)\n", peaks_.size() - kPeaksShown);
    }
}

void Profile::writeStages(FILE *out) const {
    fputs("\nTA stages (step ms, in order of first appearance; share of the summed TA span)\n", out);
    fputs("  stage                                    p50       p99       max    share\n", out);
    for (size_t i = 0; i < stages_.size(); ++i) {
        const Stage &st = stages_[i];
        const std::string name = printable(st.name);
        if (!stageHasStep_[i]) {
            fprintf(out, "  %-32s         -         -         -        -  (first record: a time, no step)\n",
                    name.c_str());
            continue;
        }
        const std::vector<uint32_t> steps = sortedCopy(st.steps);
        fprintf(out, "  %-32s %9u %9u %9u  %6.1f %%\n", name.c_str(), atPercentile(steps, 0.5),
                atPercentile(steps, 0.99), steps.back(),
                spanSum_ != 0 ? 100.0 * static_cast<double>(st.sum) / static_cast<double>(spanSum_) : 0.0);
    }
}

void Profile::writeSlowest(FILE *out) const {
    const std::vector<Slow> slow = slowest();
    fprintf(out, "\nslowest %zu requests (ms)\n  report  duration   TA span     CA-TA  stages\n",
            slow.size());
    for (const Slow &w : slow) {
        fprintf(out, "  %6llu %9u %9u %9lld  ", static_cast<unsigned long long>(w.report), w.duration, w.span,
                static_cast<long long>(w.outside));
        for (size_t i = 0; i < w.stages.size(); ++i) {
            fprintf(out, "%s%s %u", i == 0 ? "" : ", ", printable(stages_[w.stages[i].first].name).c_str(),
                    w.stages[i].second);
        }
        fputc('\n', out);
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
        std::string dir = dirs.substr(at, colon - at);
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/gnuplot";
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = colon + 1;
    }
    return std::string();
}

namespace {

// The data go inline, as gnuplot's data blocks, so no file is written but
// the picture.
void writePlotScript(FILE *gp, const Profile &profile, const std::string &path, unsigned width,
                     unsigned height, bool svg) {
    const std::vector<uint32_t> &d = profile.durations();
    const std::vector<uint32_t> &s = profile.spans();
    const uint32_t maxD = *std::max_element(d.begin(), d.end());
    std::vector<size_t> shown; // stages with steps, in order of first appearance
    const std::vector<Stage> &stages = profile.stages();
    std::vector<bool> hasStep(stages.size(), false);
    const std::vector<Slow> slow = profile.slowest();
    for (const Slow &w : slow) {
        for (const auto &p : w.stages) {
            hasStep[p.first] = true;
        }
    }
    for (size_t i = 0; i < stages.size(); ++i) {
        if (hasStep[i]) {
            shown.push_back(i);
        }
    }

    fprintf(gp, "set terminal %s size %u,%u noenhanced font 'sans,10'\n", svg ? "svg" : "pngcairo", width,
            height);
    fprintf(gp, "set output %s\n", gnuplotString(path).c_str());
    fputs("$requests << EOD\n", gp);
    for (size_t i = 0; i < d.size(); ++i) {
        fprintf(gp, "%zu %u %u\n", i + 1, d[i], s[i]);
    }
    fputs("EOD\n$slowest << EOD\n", gp);
    for (const Slow &w : slow) {
        fprintf(gp, "\"%llu\"", static_cast<unsigned long long>(w.report));
        for (const size_t st : shown) {
            uint32_t v = 0;
            for (const auto &p : w.stages) {
                if (p.first == st) {
                    v = p.second;
                }
            }
            fprintf(gp, " %u", v);
        }
        fprintf(gp, " %lld\n", static_cast<long long>(std::max<int64_t>(w.outside, 0)));
    }
    fputs("EOD\n", gp);
    fprintf(gp, "set multiplot layout 3,1 title %s\n",
            gnuplotString("varnok-profile: " + std::to_string(profile.reports()) + " reports").c_str());
    // The keys stand outside, so that the three plots are equally wide.
    fputs("set grid ytics\nset key outside right top vertical\nset style fill solid 0.9 noborder\n", gp);
    fprintf(gp, "set xrange [0:%zu]\nset yrange [0:%u]\n", d.size() + 1, std::max<uint32_t>(maxD, 31) + 2);
    fputs("set title 'duration of each request (ms)'\nset ylabel 'ms'\n"
          "plot $requests using 1:2 with impulses lc rgb '#1f5fbf' title 'duration', "
          "30 with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'\n",
          gp);
    fputs("set title 'trusted application span of each request (ms)'\nset xlabel 'report'\n"
          "plot $requests using 1:3 with impulses lc rgb '#208040' title 'TA span', "
          "30 with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'\n",
          gp);
    fputs("unset xrange\nunset xlabel\nset autoscale y\nset yrange [0:*]\n"
          "set title 'the slowest requests: stages of the trusted application and CA-TA (ms)'\n"
          "set xlabel 'report'\nset style data histograms\nset style histogram rowstacked\n"
          "set boxwidth 0.7\n",
          gp);
    fputs("plot ", gp);
    size_t column = 2;
    for (const size_t st : shown) {
        fprintf(gp, "$slowest using %zu%s title %s, ", column, column == 2 ? ":xtic(1)" : "",
                gnuplotString(printable(stages[st].name)).c_str());
        ++column;
    }
    fprintf(gp, "$slowest using %zu%s title 'CA-TA'\n", column, column == 2 ? ":xtic(1)" : "");
    fputs("unset multiplot\nset output\n", gp);
}

} // namespace

bool plot(const Profile &profile, const std::string &path, unsigned width, unsigned height, FILE *err) {
    const bool svg = endsWith(path, ".svg");
    if (!svg && !endsWith(path, ".png")) {
        fprintf(err, "varnok-profile: --plot %s: the picture's name must end in .png or .svg\n",
                path.c_str());
        return false;
    }
    if (profile.reports() == 0) {
        fprintf(err, "varnok-profile: no reports: no picture written to %s\n", path.c_str());
        return false;
    }
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        fprintf(err,
                "varnok-profile: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox): no picture "
                "written to %s; the summary and the CSV file are complete\n",
                path.c_str());
        return false;
    }
    fflush(err);
    // gnuplot may stop reading early; its complaint is what counts then.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN; // NOLINT(cppcoreguidelines-pro-type-union-access)
    sigaction(SIGPIPE, &ignore, &previous);
    unlink(path.c_str()); // so that a picture left from before is not taken for a new one
    // The shell only runs gnuplot, named by its absolute path, quoted.
    FILE *gp = popen(("exec " + shellQuote(gnuplot)).c_str(), "w"); // NOLINT(cert-env33-c)
    if (gp == nullptr) {
        fprintf(err, "varnok-profile: cannot start %s: %s\n", gnuplot.c_str(), strerror(errno));
        sigaction(SIGPIPE, &previous, nullptr);
        return false;
    }

    writePlotScript(gp, profile, path, width, height, svg);
    const bool wrote = ferror(gp) == 0;
    const int status = pclose(gp);
    sigaction(SIGPIPE, &previous, nullptr);
    struct stat st;
    if (!wrote || status != 0 || stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        fprintf(err, "varnok-profile: gnuplot did not draw %s (its messages are above)\n", path.c_str());
        return false;
    }
    return true;
}

namespace {

void usage(FILE *f) {
    fputs("usage: varnok-profile [--csv FILE] [--plot FILE.png|FILE.svg] [--plot-size WxH] INPUT...\n"
          "  INPUT            a profile file (debug level 2), or a console capture (level 1) with the\n"
          "                   reports among other output; - reads standard input\n"
          "  --csv FILE       one row per report with every field\n"
          "  --plot FILE      a picture of the durations, the trusted application's span and the stages\n"
          "                   of the slowest requests, drawn by gnuplot (Debian: gnuplot-nox)\n"
          "  --plot-size WxH  its size in pixels (default 1200x900)\n"
          "The summary goes to standard output. Exit status: 0 done, 1 an input or a requested output\n"
          "could not be read or written (the rest is still done), 2 a bad command line.\n",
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
    std::vector<std::string> inputs;
};

// -1 to go on, or the exit status.
int parseCommand(int argc, char **argv, Command *c, FILE *out, FILE *err) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(out);
            return 0;
        }
        if (a == "--csv" && hasValue) {
            c->csvPath = argv[++i];
        } else if (a == "--plot" && hasValue) {
            c->plotPath = argv[++i];
        } else if (a == "--plot-size" && hasValue && parseSize(argv[i + 1], &c->width, &c->height)) {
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
    return -1;
}

// False when an input could not be read; the others still are.
bool readInputs(const std::vector<std::string> &inputs, const std::vector<std::string> &names, Parser &parser,
                FILE *err) {
    bool all = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const bool isStdin = inputs[i] == "-";
        const int fd = isStdin ? 0 : open(inputs[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(err, "varnok-profile: cannot read %s: %s\n", inputs[i].c_str(), strerror(errno));
            all = false;
            continue;
        }
        parser.beginInput(i);
        if (!readInput(parser, fd)) {
            fprintf(err, "varnok-profile: error reading %s: %s\n", names[i].c_str(), strerror(errno));
            all = false;
        }
        parser.endInput();
        if (!isStdin) {
            close(fd);
        }
    }
    return all;
}

} // namespace

int runTool(int argc, char **argv, FILE *out, FILE *err) {
    Command c;
    const int bad = parseCommand(argc, argv, &c, out, err);
    if (bad >= 0) {
        return bad;
    }
    int status = 0;
    FILE *csv = nullptr;
    if (!c.csvPath.empty()) {
        csv = fopen(c.csvPath.c_str(), "w");
        if (csv == nullptr) {
            fprintf(err, "varnok-profile: cannot write %s: %s\n", c.csvPath.c_str(), strerror(errno));
            status = 1;
        } else {
            writeCsvHeader(csv);
        }
    }
    std::vector<std::string> names;
    names.reserve(c.inputs.size());
    for (const std::string &in : c.inputs) {
        names.push_back(in == "-" ? "(stdin)" : in);
    }
    Profile profile(csv, names);
    Parser parser(profile);
    if (!readInputs(c.inputs, names, parser, err)) {
        status = 1;
    }
    if (csv != nullptr && fclose(csv) != 0) {
        fprintf(err, "varnok-profile: cannot write %s: %s\n", c.csvPath.c_str(), strerror(errno));
        status = 1;
    }
    profile.writeSummary(out, parser.counts());
    fflush(out);
    if (!c.plotPath.empty()) {
        if (plot(profile, c.plotPath, c.width, c.height, err)) {
            fprintf(out, "picture: %s\n", c.plotPath.c_str());
        } else {
            status = 1;
        }
    }
    return status;
}

} // namespace vp
