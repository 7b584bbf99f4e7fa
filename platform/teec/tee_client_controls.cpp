// SPDX-License-Identifier: BSD-2-Clause
// The stand-in TEE client's controls (tee_sim.h) and settings: failures
// injected, the client mode, the trusted applications it serves and loads,
// and opens that wait.
#include "tee_client_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace tee_sim_client;

namespace {

struct Failure {
    bool armed;
    uint64_t seq; // arming order: the oldest due failure fires first
    TeeSimCall call;
    uint32_t command;
    uint32_t countdown; // 0: every matching call
    TEEC_Result result;
    uint32_t origin; // 0: the origin the stand-in would give
};

Failure g_failures[kMaxFailures];
uint64_t g_failure_seq = 0;

// Which trusted application serves a UUID: the registered ones their own,
// those of tee_sim_install_ta the first registered one.
struct Served {
    TEEC_UUID uuid;
    const TeeSimTa *ta;
};
Served g_served[kMaxServed];
size_t g_served_count = 0;

bool uuid_equal(const TEEC_UUID &a, const TEEC_UUID &b) {
    return a.timeLow == b.timeLow && a.timeMid == b.timeMid && a.timeHiAndVersion == b.timeHiAndVersion &&
           memcmp(a.clockSeqAndNode, b.clockSeqAndNode, sizeof a.clockSeqAndNode) == 0;
}

int serve(const TEEC_UUID &uuid, const TeeSimTa *ta) {
    if (const TeeSimTa *other = ta_serving(uuid)) {
        return other == ta ? 0 : -1;
    }
    if (g_served_count == kMaxServed) {
        return -1;
    }
    g_served[g_served_count++] = Served{uuid, ta};
    return 0;
}

// Host runs of the demo and the tools choose the client and arm failures
// without code:
//   TEE_SIM_CLIENT=first-generation|upstream
//   TEE_SIM_FAIL=CALL:RESULT[:ORIGIN][,...]   CALL is init, open, invoke,
//                                            alloc or register; every
//                                            such call fails
// A setting the stand-in does not understand stops the program: a typo
// must not pass for a working client.
int armFailure(const tee_sim_shared::FailItem &f) {
    const TeeSimCall call = static_cast<TeeSimCall>(f.call);
    return f.error != 0 ? tee_sim_fail_errno(call, TEE_SIM_ANY_COMMAND, 0, f.error)
                        : tee_sim_fail_origin(call, TEE_SIM_ANY_COMMAND, 0, f.result, f.origin);
}

// The trusted applications this client was built with (file names, ':'
// between them), loaded from the client's own folder.
#ifndef TEE_SIM_TA_LIBRARIES
#define TEE_SIM_TA_LIBRARIES ""
#endif

__attribute__((constructor)) void load_trusted_applications() {
    tee_sim_shared::loadTrustedApplications(TEE_SIM_TA_LIBRARIES,
                                            reinterpret_cast<void *>(&load_trusted_applications), "tee_sim");
}

__attribute__((constructor)) void configure_from_environment() {
    tee_sim_shared::readBlockOpen("tee_sim", g_open_gate);
    const char *mode = getenv("TEE_SIM_CLIENT");
    if (mode != NULL) {
        if (strcmp(mode, "upstream") == 0) {
            g_client_mode = TEE_SIM_CLIENT_UPSTREAM;
        } else if (strcmp(mode, "first-generation") == 0) {
            g_client_mode = TEE_SIM_CLIENT_FIRST_GENERATION;
        } else {
            tee_sim_shared::badSetting("tee_sim", "TEE_SIM_CLIENT", mode);
        }
    }
    tee_sim_shared::readFailures("tee_sim", armFailure);
}

} // namespace

namespace tee_sim_client {

TeeSimClientMode g_client_mode = TEE_SIM_CLIENT_FIRST_GENERATION;

// Opens wait here while tee_sim_block_opens (or TEE_SIM_BLOCK_OPEN=1) says so.
tee_sim_shared::OpenGate g_open_gate;

const TeeSimTa *ta_serving(const TEEC_UUID &uuid) {
    for (size_t i = 0; i < g_served_count; ++i) {
        if (uuid_equal(uuid, g_served[i].uuid)) {
            return g_served[i].ta;
        }
    }
    return NULL;
}

// Consumes one matching call from every armed failure and reports the one
// that fires. A failure that falls due on the same call as an older one
// stays due and fires on the next matching call, so none is lost.
bool injected(TeeSimCall call, uint32_t command, TEEC_Result *result, uint32_t *origin) {
    Failure *due = NULL;
    for (Failure &f : g_failures) {
        if (!f.armed || f.call != call) {
            continue;
        }
        if (call == TEE_SIM_INVOKE_COMMAND && f.command != TEE_SIM_ANY_COMMAND && f.command != command) {
            continue;
        }
        if (f.countdown > 1u) {
            --f.countdown;
            continue;
        }
        if (due == NULL || f.seq < due->seq) {
            due = &f;
        }
    }
    if (due == NULL) {
        return false;
    }
    *result = due->result;
    if (origin != NULL && due->origin != 0u) {
        *origin = due->origin;
    }
    if (due->countdown == 1u) {
        due->armed = false;
    }
    return true;
}

} // namespace tee_sim_client

extern "C" {

TEEC_EXPORT int tee_sim_fail_origin(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result,
                                    uint32_t origin) {
    if (call != TEE_SIM_INITIALIZE_CONTEXT && call != TEE_SIM_OPEN_SESSION &&
        call != TEE_SIM_INVOKE_COMMAND && call != TEE_SIM_ALLOCATE_SHARED_MEMORY &&
        call != TEE_SIM_REGISTER_SHARED_MEMORY) {
        return -1;
    }
    // A "failure" with TEEC_SUCCESS would skip the call yet report it done.
    if (result == TEEC_SUCCESS) {
        return -1;
    }
    for (Failure &f : g_failures) {
        if (!f.armed) {
            f.armed = true;
            f.seq = ++g_failure_seq;
            f.call = call;
            f.command = call == TEE_SIM_INVOKE_COMMAND ? command : 0u;
            f.countdown = nth;
            f.result = result;
            f.origin = origin;
            return 0;
        }
    }
    return -1;
}

TEEC_EXPORT int tee_sim_fail(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result) {
    return tee_sim_fail_origin(call, command, nth, result, 0);
}

// What OP-TEE's client answers when the kernel refuses the call: any
// refused open of the device is TEEC_ERROR_ITEM_NOT_FOUND; a refused
// session or command ioctl a result by errno, origin COMMS; a refused
// shared-memory ioctl (ENOMEM only) TEEC_ERROR_OUT_OF_MEMORY.
TEEC_EXPORT int tee_sim_fail_errno(TeeSimCall call, uint32_t command, uint32_t nth, int error) {
    if (error <= 0) {
        return -1;
    }
    switch (call) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        return tee_sim_fail_origin(call, command, nth, TEEC_ERROR_ITEM_NOT_FOUND, 0);
    case TEE_SIM_OPEN_SESSION:
    case TEE_SIM_INVOKE_COMMAND:
        return tee_sim_fail_origin(call, command, nth, tee_sim_shared::clientResultOfErrno(error),
                                   TEEC_ORIGIN_COMMS);
    case TEE_SIM_ALLOCATE_SHARED_MEMORY:
    case TEE_SIM_REGISTER_SHARED_MEMORY:
        return error == ENOMEM ? tee_sim_fail_origin(call, command, nth, TEEC_ERROR_OUT_OF_MEMORY, 0) : -1;
    default:
        return -1;
    }
}

TEEC_EXPORT void tee_sim_set_client_mode(TeeSimClientMode mode) { g_client_mode = mode; }

TEEC_EXPORT TeeSimClientMode tee_sim_client_mode(void) { return g_client_mode; }

TEEC_EXPORT void tee_sim_clear_failures(void) {
    for (Failure &f : g_failures) {
        f = Failure{};
    }
}

TEEC_EXPORT void tee_sim_panic(void) { panic_all_sessions(); }

TEEC_EXPORT void tee_sim_block_opens(int on) { g_open_gate.Shut(on != 0); }

TEEC_EXPORT uint32_t tee_sim_opens_waiting(void) { return g_open_gate.Waiting(); }

TEEC_EXPORT int tee_sim_install_ta(const TEEC_UUID *uuid) {
    if (uuid == NULL) {
        return -1;
    }
    if (ta_serving(*uuid) != NULL) {
        return 0;
    }
    if (g_served_count == 0u) {
        return -1; // no trusted application to serve it
    }
    return serve(*uuid, g_served[0].ta);
}

TEEC_EXPORT int tee_sim_register_ta(const TeeSimTa *ta) {
    if (ta == NULL || ta->open_session == NULL || ta->close_session == NULL || ta->invoke_command == NULL) {
        return -1;
    }
    return serve(ta->uuid, ta);
}

} // extern "C"
