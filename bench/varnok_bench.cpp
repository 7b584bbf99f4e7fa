// SPDX-License-Identifier: BSD-2-Clause
// The per-buffer path against its limit. A steady decrypt request at debug
// levels 0, 1 and 2, each beside the bare TEEC_InvokeCommand of command 258
// that a hand-written client would make with the same operation on the
// same simulated trusted application (zero latency, a 16-byte buffer);
// then a request that must open the session, and SetOpTeeSVPInfo on an
// open session. After the table, the ratio library / bare per level.
//
// The debug level is read once per loaded library, so each level gets a
// freshly loaded copy (dlopen); its files lie in a scratch folder.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

#ifndef VARNOK_BENCH_LIBRARY
#error "the build names the library file to load in VARNOK_BENCH_LIBRARY"
#endif

namespace {

// Standard output or error sent to /dev/null for a while: the library's
// console messages would break up the benchmark's table.
class Quiet {
  public:
    // A negative fd leaves everything as it is.
    explicit Quiet(int fd) : fd_(fd), saved_(-1) {
        if (fd_ < 0) {
            return;
        }
        std::cout.flush();
        fflush(stdout);
        fflush(stderr);
        saved_ = dup(fd_);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, fd_);
            close(null);
        }
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;
    ~Quiet() {
        if (saved_ < 0) {
            return;
        }
        fflush(stdout);
        fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
    }

  private:
    int fd_;
    int saved_;
};

// One loaded copy of the library, its session open and its level dealt
// with. At a nonzero level one peak request (over 30 ms) has been seen, so
// that every request from then on writes a whole report.
struct Library {
    void *handle = nullptr;
    int level = -1;
    uint32_t (*decrypt)(const TeePassInfo *) = nullptr;
    int (*setInfo)(uint32_t, uint32_t, uint32_t) = nullptr;
    int (*lock)() = nullptr;
    int (*unlock)() = nullptr;
};

Library g_lib;
vb::ScratchDir g_dir;
vb::BareClient g_bare;

template <typename F> bool bind(void *handle, const char *name, F *fn) {
    *fn = reinterpret_cast<F>(dlsym(handle, name));
    return *fn != nullptr;
}

void unload() {
    if (g_lib.handle == nullptr) {
        return;
    }
    {
        Quiet out(1);
        g_lib.unlock();
    }
    dlclose(g_lib.handle);
    g_lib = Library{};
    // A copy that stayed loaded would carry its level into the next one.
    if (dlopen(VARNOK_BENCH_LIBRARY, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        fputs("varnok_bench: the library could not be unloaded\n", stderr);
        exit(1);
    }
}

// The library at `level`, loaded afresh when another level is loaded.
Library &libraryAt(int level) {
    if (g_lib.level == level) {
        return g_lib;
    }
    unload();
    char line[32];
    snprintf(line, sizeof line, "debug_log_level=%d\n", level);
    bool ok =
        level == 0 ? unlink(vt::kLevelFile) == 0 || errno == ENOENT : vb::writeFile(vt::kLevelFile, line);
    Library lib;
    lib.handle = ok ? dlopen(VARNOK_BENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL) : nullptr;
    ok = lib.handle != nullptr && bind(lib.handle, "DecryptAddCodecPattern", &lib.decrypt) &&
         bind(lib.handle, "SetOpTeeSVPInfo", &lib.setInfo) && bind(lib.handle, "LockAVBuffer", &lib.lock) &&
         bind(lib.handle, "UnLockAVBuffer", &lib.unlock);
    if (!ok) {
        fprintf(stderr, "varnok_bench: cannot load %s: %s\n", VARNOK_BENCH_LIBRARY, dlerror());
        exit(1);
    }
    lib.level = level;
    const TeePassInfo pass = vb::pass();
    {
        Quiet out(1);
        Quiet err(2);
        ok = lib.setInfo(1, 2, 3) == 1 && lib.decrypt(&pass) == vb::kLength;
        if (level != 0) {
            svp_ta_sim_set_latency_us(31000);
            ok = ok && lib.decrypt(&pass) == vb::kLength;
            svp_ta_sim_set_latency_us(0);
        }
    }
    if (!ok) {
        fputs("varnok_bench: the library's first requests failed\n", stderr);
        exit(1);
    }
    g_lib = lib;
    return g_lib;
}

double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Library and bare client take turns in batches, so that whatever else the
// machine does falls on both alike. The time shown is the library's, per
// request; bare_ns is the bare client's, and library/bare their ratio.
constexpr benchmark::IterationCount kBatch = 32;

void pairedRequest(benchmark::State &state, int level) {
    Library &lib = libraryAt(level);
    const TeePassInfo pass = vb::pass();
    Quiet err(level == 1 ? 2 : -1);
    double libSeconds = 0;
    double bareSeconds = 0;
    uint64_t batches = 0;
    bool ok = true;
    while (ok && state.KeepRunningBatch(kBatch)) {
        const double t0 = nowSeconds();
        for (benchmark::IterationCount i = 0; i < kBatch; ++i) {
            ok &= lib.decrypt(&pass) == vb::kLength;
        }
        const double t1 = nowSeconds();
        for (benchmark::IterationCount i = 0; i < kBatch; ++i) {
            ok &= g_bare.request() == TEEC_SUCCESS;
        }
        const double t2 = nowSeconds();
        state.SetIterationTime(t1 - t0);
        libSeconds += t1 - t0;
        bareSeconds += t2 - t1;
        // A report per request would grow the profile file without end:
        // end it now and then (the next request opens it again, emptied),
        // off the clock.
        if (level == 2 && (++batches & 255u) == 0) {
            Quiet out(1);
            lib.lock();
            ok &= lib.decrypt(&pass) == vb::kLength;
        }
    }
    if (!ok) {
        state.SkipWithError("a request failed");
        return;
    }
    state.counters["bare_ns"] = benchmark::Counter(bareSeconds * 1e9, benchmark::Counter::kAvgIterations);
    state.counters["library/bare"] = bareSeconds > 0 ? libSeconds / bareSeconds : 0;
}

// UUID file read, context, session, command 258; the unlock that closes the
// session again is not timed.
void openingRequest(benchmark::State &state) {
    Library &lib = libraryAt(0);
    const TeePassInfo pass = vb::pass();
    Quiet out(1);
    lib.unlock();
    while (state.KeepRunning()) {
        const double t0 = nowSeconds();
        const uint32_t got = lib.decrypt(&pass);
        state.SetIterationTime(nowSeconds() - t0);
        if (got != vb::kLength || lib.unlock() != 0) {
            state.SkipWithError("request or unlock failed");
            break;
        }
    }
    // Leave the session open for whatever runs next.
    lib.setInfo(1, 2, 3);
}

void svpInfoOnOpenSession(benchmark::State &state) {
    Library &lib = libraryAt(0);
    while (state.KeepRunningBatch(kBatch)) {
        for (benchmark::IterationCount i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(lib.setInfo(1, 2, 3));
        }
    }
}

// Whether a run ended without a result. Google Benchmark 1.8 replaced
// Run::error_occurred with Run::skipped: the first overload is chosen
// where the member exists.
template <typename R> auto runSkipped(const R &r, int /*preferred*/) -> decltype(r.skipped != 0) {
    return r.skipped != 0;
}
template <typename R> bool runSkipped(const R &r, long /*otherwise*/) { return r.error_occurred; }

// The usual table, then the three levels side by side (from the medians
// when there are repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Coloured only on a terminal, so that logs stay plain text.
    RatioReporter() : ConsoleReporter(isatty(1) != 0 ? OO_ColorTabular : OO_Tabular) {}

    // With repetitions, only the median is shown: the ratio of two
    // sub-microsecond times is worth reading from a median only.
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> shown;
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : r.repetitions <= 1) {
                shown.push_back(r);
            }
        }
        for (const Run &r : runs) {
            const auto bare = r.counters.find("bare_ns");
            const auto ratio = r.counters.find("library/bare");
            if (runSkipped(r, 0) || bare == r.counters.end() || ratio == r.counters.end()) {
                continue;
            }
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            Seen &s = seen_[r.run_name.function_name];
            if (r.run_type == Run::RT_Iteration ? !s.median : median) {
                s = Seen{r.GetAdjustedRealTime(), bare->second.value, ratio->second.value, median};
            }
        }
        ConsoleReporter::ReportRuns(shown);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (seen_.empty()) {
            return;
        }
        std::ostream &out = GetOutputStream();
        out << "\nlevel  library ns  bare ns  library/bare\n";
        for (const auto &entry : seen_) {
            const std::string &name = entry.first;
            const size_t colon = name.rfind(':');
            char line[96];
            snprintf(line, sizeof line, "%5s  %10.1f  %7.1f  %12.3f\n",
                     colon == std::string::npos ? name.c_str() : name.c_str() + colon + 1,
                     entry.second.libraryNs, entry.second.bareNs, entry.second.ratio);
            out << line;
        }
    }

  private:
    struct Seen {
        double libraryNs = 0;
        double bareNs = 0;
        double ratio = 0;
        bool median = false;
    };
    std::map<std::string, Seen> seen_;
};

BENCHMARK_CAPTURE(pairedRequest, 0, 0)->Name("request/level:0")->UseManualTime();
BENCHMARK_CAPTURE(pairedRequest, 1, 1)->Name("request/level:1")->UseManualTime();
BENCHMARK_CAPTURE(pairedRequest, 2, 2)->Name("request/level:2")->UseManualTime();
BENCHMARK(openingRequest)->Name("request/opening_session")->UseManualTime();
BENCHMARK(svpInfoOnOpenSession)->Name("SetOpTeeSVPInfo/open_session");

} // namespace

int main(int argc, char **argv) {
    // Five repetitions unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) {
        repetitions = repetitions || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    }
    if (!repetitions) {
        static char kRepetitions[] = "--benchmark_repetitions=5";
        args.insert(args.begin() + 1, kRepetitions);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    if (!g_dir.enter() || !vb::mapBuffer()) {
        fprintf(stderr, "varnok_bench: cannot set up the scratch folder %s\n", g_dir.path());
        return 1;
    }
    tee_sim_set_recording(0);
    svp_ta_sim_set_latency_us(0);
    if (!g_bare.open()) {
        fputs("varnok_bench: cannot open the bare client's session\n", stderr);
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unload();
    return 0;
}
