// SPDX-License-Identifier: BSD-2-Clause
// Steady-state decrypt requests in a loop, for counting instructions under
// callgrind (scripts/instructions.sh): N requests at debug level 0 on an open
// session, through the library or through the bare client.
//
//   varnok_request_loop library|bare N
//
// Run it with N and 2N: whatever the two runs do besides the N requests
// (loading, opening the session, the first request) is the same, so the
// difference is exactly N steady requests.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_common.h"
#include "tee_sim.h"

namespace {

int usage() {
    fputs("usage: varnok_request_loop library|bare N\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return usage();
    }
    const bool library = strcmp(argv[1], "library") == 0;
    if (!library && strcmp(argv[1], "bare") != 0) {
        return usage();
    }
    char *end = nullptr;
    const unsigned long n = strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') {
        return usage();
    }
    vb::ScratchDir dir;
    if (!dir.enter() || !vb::mapBuffer()) {
        fprintf(stderr, "varnok_request_loop: cannot set up %s\n", dir.path());
        return 1;
    }
    tee_sim_set_recording(0);
    unsigned long failed = 0;
    const auto check = [&failed](bool ok) { failed += ok ? 0u : 1u; };
    if (library) {
        // No level file: the first request deals with the level (0) and
        // opens the session; every later one is a steady request.
        const TeePassInfo pass = vb::pass();
        check(DecryptAddCodecPattern(&pass) == vb::kLength);
        for (unsigned long i = 0; i < n; ++i) {
            check(DecryptAddCodecPattern(&pass) == vb::kLength);
        }
        check(UnLockAVBuffer() == 0);
    } else {
        vb::BareClient bare;
        if (!bare.open()) {
            fputs("varnok_request_loop: cannot open the bare session\n", stderr);
            return 1;
        }
        check(bare.request() == TEEC_SUCCESS);
        for (unsigned long i = 0; i < n; ++i) {
            check(bare.request() == TEEC_SUCCESS);
        }
    }
    if (failed != 0) {
        fprintf(stderr, "varnok_request_loop: %lu calls failed\n", failed);
        return 1;
    }
    return 0;
}
