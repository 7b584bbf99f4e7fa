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
//
// Over a real TEE client with the stand-in driver below it, it also says
// what the N steady requests cost the client at the kernel's interface,
// per request: the system calls on the TEE, the shared-memory objects made
// and the commands sent, as one line on standard output:
//   per request: 3.0 TEE system calls, 1.0 shared-memory objects, 1.0 commands
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_common.h"
#include "tee_sim.h"
#ifdef VARNOK_TEE_DRIVER_STAND_IN
#include "tee_drv_sim.h"
#endif

namespace {

int usage() {
    fputs("usage: varnok_request_loop library|bare N\n", stderr);
    return 2;
}

// What the driver has counted so far; nothing without the driver.
struct Kernel {
    uint64_t syscalls = 0;
    uint64_t shm = 0;
    uint64_t invokes = 0;
};

Kernel kernelSoFar() {
    Kernel k;
#ifdef VARNOK_TEE_DRIVER_STAND_IN
    TeeDrvBalance b;
    tee_drv_balance(&b);
    k.syscalls = b.syscalls;
    k.shm = b.shm_created;
    k.invokes = b.invokes;
#endif
    return k;
}

void reportKernel(const Kernel &before, const Kernel &after, unsigned long n) {
#ifdef VARNOK_TEE_DRIVER_STAND_IN
    const double per = n != 0 ? static_cast<double>(n) : 1.0;
    printf("per request: %.1f TEE system calls, %.1f shared-memory objects, %.1f commands\n",
           static_cast<double>(after.syscalls - before.syscalls) / per,
           static_cast<double>(after.shm - before.shm) / per,
           static_cast<double>(after.invokes - before.invokes) / per);
#else
    (void)before;
    (void)after;
    (void)n;
#endif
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
        const Kernel before = kernelSoFar();
        for (unsigned long i = 0; i < n; ++i) {
            check(DecryptAddCodecPattern(&pass) == vb::kLength);
        }
        reportKernel(before, kernelSoFar(), n);
        check(UnLockAVBuffer() == 0);
    } else {
        vb::BareClient bare;
        if (!bare.open()) {
            fputs("varnok_request_loop: cannot open the bare session\n", stderr);
            return 1;
        }
        check(bare.request() == TEEC_SUCCESS);
        const Kernel before = kernelSoFar();
        for (unsigned long i = 0; i < n; ++i) {
            check(bare.request() == TEEC_SUCCESS);
        }
        reportKernel(before, kernelSoFar(), n);
    }
    if (failed != 0) {
        fprintf(stderr, "varnok_request_loop: %lu calls failed\n", failed);
        return 1;
    }
    return 0;
}
