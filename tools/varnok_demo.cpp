// Plays a synthetic secure stream through libvarnok against the simulated
// SVP trusted application: stream information, one decrypt request per
// buffer, unlock. The library's own console messages appear as they come;
// a summary follows.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "halvex_sim.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"
#include "varnok.h"

namespace {

// Sends a run of decrypt requests through the library to a simulated trusted application and
// measures them. The parsed options fix the number and size of the buffers, the simulated delay
// and the share of failures. main maps the stream memory and sets the delay before the first
// library call, then sends the stream information, times the requests one by one and unlocks. The
// sorted times give the percentiles, and the simulator's balance shows whether sessions and
// contexts were closed again. Exit status is 2 for bad options and 1 when a step failed or a
// request failed with no failures asked for.
struct Options {
    unsigned long buffers = 32;
    unsigned long size = 16ul * 1024;
    unsigned long latency_us = 50;
    double fail_rate = 0.0;
    unsigned long seed = 1;
};

void usage(FILE *out) {
    fputs("usage: varnok_demo [--buffers N] [--size BYTES] [--latency-us US] [--zero-latency]\n"
          "                   [--fail-rate P] [--seed S]\n"
          "  --buffers N      protected buffers to send (default 32)\n"
          "  --size BYTES     data length of each buffer, at least 8 (default 16384)\n"
          "  --latency-us US  time the trusted application spends per buffer (default 50)\n"
          "  --zero-latency   same as --latency-us 0: the library's own ceiling\n"
          "  --fail-rate P    share of decrypt commands the secure world fails, 0 to 1 (default 0)\n"
          "  --seed S         seed of the failure draw (default 1)\n",
          out);
}

// Takes a whole decimal number up to max. strtoul reports overflow through errno alone, hence the
// reset before it; end == text catches an empty argument and *end one like 16k. On refusal *out
// keeps its old value.
bool parseUnsigned(const char *text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Walks the arguments in pairs of option and value. Options without a value must leave the round
// before the extra ++i at the bottom, or the next option would be skipped as a value. --help ends
// the program here with status 0.
bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "--zero-latency") == 0) {
            o->latency_us = 0;
            continue;
        } else if (v == nullptr) { // NOLINT(bugprone-branch-clone): refused like an unknown option
            ok = false;
        } else if (strcmp(a, "--buffers") == 0) {
            ok = parseUnsigned(v, 100000000ul, &o->buffers);
        } else if (strcmp(a, "--size") == 0) {
            // At most 64 MiB. The lower bound of 8 keeps the second 32-bit word, where main stores
            // the extra length, inside the data.
            ok = parseUnsigned(v, 64ul << 20, &o->size) && o->size >= 8;
        } else if (strcmp(a, "--latency-us") == 0) {
            ok = parseUnsigned(v, 1000000ul, &o->latency_us);
        } else if (strcmp(a, "--seed") == 0) {
            ok = parseUnsigned(v, 0xFFFFFFFFul, &o->seed);
        } else if (strcmp(a, "--fail-rate") == 0) {
            char *end = nullptr;
            o->fail_rate = strtod(v, &end);
            // Written as two positive comparisons, so a parsed NaN fails them and is refused.
            ok = end != v && *end == '\0' && o->fail_rate >= 0.0 && o->fail_rate <= 1.0;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "varnok_demo: bad option %s%s%s\n", a, v != nullptr ? " " : "",
                    v != nullptr ? v : "");
            usage(stderr);
            return false;
        }
        ++i;
    }
    return true;
}

double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        return 2;
    }
    // Stream buffers live one after another in simulated physical memory;
    // the second word of each holds the extra length sent with it.
    const uint32_t kExtra = 16;
    const uint32_t kPhysBase = 0x20000000u;
    const size_t stride = o.size + kExtra;
    // At most 64 buffers exist at once; later requests reuse them in turn. With the defaults, 32
    // slots of 16384 + 16 bytes take 524800 bytes.
    const unsigned long slots = std::min(o.buffers, 64ul);
    // With --buffers 0 the product is 0; one byte is still allocated and the mapping below is
    // skipped.
    std::vector<uint8_t> memory(std::max<size_t>(stride * slots, 1));
    for (unsigned long s = 0; s < slots; ++s) {
        uint8_t *b = memory.data() + s * stride;
        memset(b, static_cast<int>(s), stride);
        memcpy(b + 4, &kExtra, sizeof kExtra);
    }
    if (slots != 0 && halvex_sim_map(kPhysBase, static_cast<uint32_t>(stride * slots), memory.data()) != 0) {
        fprintf(stderr, "varnok_demo: cannot map %zu bytes of stream memory\n",
                static_cast<size_t>(stride * slots));
        return 1;
    }
    svp_ta_sim_set_latency_us(static_cast<uint32_t>(o.latency_us));
    tee_sim_set_recording(0);

    std::mt19937 rng(static_cast<uint32_t>(o.seed));
    std::bernoulli_distribution fails(o.fail_rate);
    std::vector<double> latencies;
    latencies.reserve(o.buffers);

    const int info = SetOpTeeSVPInfo(1, 2, 3);
    fflush(stdout);
    unsigned long ok = 0;
    unsigned long failed = 0;
    unsigned long long bytes = 0;
    const double begin = nowSeconds();
    for (unsigned long i = 0; i < o.buffers; ++i) {
        // One draw per request, made before its clock starts, so a seed gives the same pattern of
        // failures each time.
        if (fails(rng)) {
            tee_sim_fail(TEE_SIM_INVOKE_COMMAND, 0x102u, 1, TEEC_ERROR_GENERIC);
        }
        // Request i uses slot i % slots: with 100 buffers, request 64 is back at the first
        // address.
        const TeePassInfo pass = {0, static_cast<uint32_t>(i),
                                  kPhysBase + static_cast<uint32_t>((i % slots) * stride),
                                  static_cast<uint32_t>(o.size)};
        const double t0 = nowSeconds();
        const uint32_t got = DecryptAddCodecPattern(&pass);
        latencies.push_back(nowSeconds() - t0);
        if (got == pass.u32Length) {
            ++ok;
            bytes += got;
        } else {
            ++failed;
        }
    }
    const double elapsed = nowSeconds() - begin;
    const int unlocked = UnLockAVBuffer();
    fflush(stdout);

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty()) {
            return 0.0;
        }
        // Nearest rank in the sorted times. For 32 samples p50 is 0.50 * 31 = 15.5, rounded to
        // index 16, and p99 is 30.69, rounded to index 31.
        const size_t k = static_cast<size_t>(std::lround(p * static_cast<double>(latencies.size() - 1)));
        return latencies[k] * 1e6;
    };
    printf("\n--- varnok_demo: %lu buffers of %lu bytes, TA latency %lu us, fail rate %.3f\n", o.buffers,
           o.size, o.latency_us, o.fail_rate);
    printf("stream info %s, unlock %s\n", info == 1 ? "sent" : "FAILED", unlocked == 0 ? "done" : "FAILED");
    printf("requests: %lu sent, %lu succeeded, %lu failed; %llu bytes\n", o.buffers, ok, failed, bytes);
    printf("throughput: %.0f requests/s; latency p50 %.2f us, p99 %.2f us\n",
           elapsed > 0 ? static_cast<double>(o.buffers) / elapsed : 0.0, pct(0.50), pct(0.99));
    TeeSimBalance b;
    tee_sim_balance(&b);
    printf("sessions: %u opened, %u closed; contexts: %u opened, %u closed\n", b.sessions_opened,
           b.sessions_closed, b.contexts_opened, b.contexts_closed);
    // With a fail rate above 0, failed requests are part of the run and do not change the exit
    // status; a failed stream information or unlock still does.
    const bool expectedFailures = o.fail_rate > 0.0;
    return info == 1 && unlocked == 0 && (failed == 0 || expectedFailures) ? 0 : 1;
}
