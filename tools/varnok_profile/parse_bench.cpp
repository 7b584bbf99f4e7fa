// SPDX-License-Identifier: BSD-2-Clause
// Parsing speed of varnok-profile: reports per second on one core, as
// the library writes them (a profile file) and as a console capture has
// them (a timestamp before each line, other output between reports);
// once the parser alone, once with the figures gathered for the summary.
// items_per_second is reports per second. HostileRecordLine: 16 KB
// record lines built to make the record search backtrack.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include <benchmark/benchmark.h>

#include "profile_tool.h"
#include "report_parser.h"

namespace {

constexpr int kReports = 20000;

// The simulated trusted application's four records, 1 ms requests with a
// 40 ms peak every hundredth.
std::string makeInput(bool capture) {
    std::string text;
    uint32_t clock = 4000000000u; // wraps on the way
    uint32_t peaks = 1;
    const char *names[] = {"ta_invoke", "decrypt_start", "codec_pattern", "ta_return"};
    uint32_t ta = 2197208;
    for (int i = 0; i < kReports; ++i) {
        const bool peak = i % 100 == 0;
        const uint32_t duration = peak ? 40 : 1;
        vp::Report r = vp::reportOf(
            duration, 16384,
            {{names[0], ta}, {names[1], ta}, {names[2], ta + duration}, {names[3], ta + duration}});
        peaks += peak ? 1u : 0u;
        r.peakCount = peaks;
        r.maxPeak = 40;
        r.maxTaPeak = 40;
        r.peakAvg = 40;
        r.avg = 1;
        r.totalAvg = 1;
        r.prevInvoke = clock;
        r.afterInvoke = clock + duration;
        clock += r.duration + 1;
        ta += r.duration + 1;
        const std::string report = vp::formatReport(r);
        if (!capture) {
            text += report;
            continue;
        }
        size_t at = 0;
        while (at < report.size()) {
            const size_t nl = report.find('\n', at);
            char stamp[32];
            snprintf(stamp, sizeof stamp, "[%6d.%06d] ", i / 1000, (i % 1000) * 1000);
            text += stamp;
            text.append(report, at, nl + 1 - at);
            at = nl + 1;
        }
        if (i % 10 == 0) {
            text += "[DecryptAddCodecPattern]: some other output of the media stack\n";
        }
    }
    return text;
}

// The shape that made the old record search slow: valid client and
// trusted-application lines, then "[:0(0)]" 2280 times (a 16 KB line that
// reads as no records). Items are these reports, each cut off by the next.
std::string makeHostile(int reports) {
    std::string report =
        "  ===== [CA][2] length(16384) through(8192)/ms peak_count(1) max_peak(40) max_TA_peak(1) "
        "peak_avg(40) avg(2) total_avg(2)\n"
        "  ===== [TA][1]  CA-TA [1] prevInvoke 1000 afterInvoke 1002\n";
    for (int i = 0; i < 2280; ++i) {
        report += "[:0(0)]";
    }
    report += '\n';
    std::string text;
    for (int i = 0; i < reports; ++i) {
        text += report;
    }
    return text;
}

class Discard : public vp::ReportSink {
  public:
    // DoNotOptimize of a const reference is deprecated since Google
    // Benchmark 1.8: a copy is kept instead.
    void onReport(const vp::Report &r) override {
        auto duration = r.duration;
        benchmark::DoNotOptimize(duration);
    }
};

template <bool kCapture, bool kCollect> void parse(benchmark::State &state) {
    const std::string input = makeInput(kCapture);
    for (auto _ : state) {
        Discard discard;
        vp::Profile profile;
        vp::ReportSink *sink = &discard;
        if (kCollect) {
            sink = &profile;
        }
        vp::Parser parser(*sink);
        parser.beginInput(0);
        // In the tool's read size.
        for (size_t at = 0; at < input.size(); at += 65536) {
            parser.feed(input.data() + at, std::min<size_t>(65536, input.size() - at));
        }
        parser.endInput();
        if (parser.counts().reports != kReports) {
            state.SkipWithError("not every report was read");
            break;
        }
        uint64_t collected = profile.reports();
        benchmark::DoNotOptimize(collected);
    }
    state.SetItemsProcessed(state.iterations() * kReports);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void HostileRecordLine(benchmark::State &state) {
    constexpr int kHostile = 64; // about 1 MB
    const std::string input = makeHostile(kHostile);
    for (auto _ : state) {
        static_cast<void>(_);
        Discard discard;
        vp::Parser parser(discard);
        parser.beginInput(0);
        for (size_t at = 0; at < input.size(); at += 65536) {
            parser.feed(input.data() + at, std::min<size_t>(65536, input.size() - at));
        }
        parser.endInput();
        if (parser.counts().reports != 0 || parser.counts().broken + parser.counts().cutOff != kHostile) {
            state.SkipWithError("the hostile lines were not read as expected");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kHostile);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void ProfileFileParse(benchmark::State &state) { parse<false, false>(state); }
void ProfileFileSummary(benchmark::State &state) { parse<false, true>(state); }
void CaptureParse(benchmark::State &state) { parse<true, false>(state); }
void CaptureSummary(benchmark::State &state) { parse<true, true>(state); }

BENCHMARK(ProfileFileParse)->Unit(benchmark::kMillisecond);
BENCHMARK(ProfileFileSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptureParse)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptureSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(HostileRecordLine)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
