// SPDX-License-Identifier: BSD-2-Clause
/*
 * The stand-in client's control interface (tee_sim.h) played at the
 * driver's level, for the configuration over a real TEE client: the tests,
 * tools and benchmarks that drive the stand-in client build unchanged, and
 * what they ask is done where the kernel would see it.
 *
 * - Failures: a session open or a command is answered by the TEE with the
 *   result asked for (origin as the stand-in gives it); a failed
 *   initialisation is a failed open of /dev/tee0, to which the real client
 *   answers TEEC_ERROR_ITEM_NOT_FOUND whatever result was asked for. A
 *   panic is the driver's.
 * - The transcript is rebuilt from the driver's: an initialisation is an
 *   open of /dev/tee0 and its TEE_IOC_VERSION (refused when the client
 *   closes the device right after it, or either fails), a finalisation the
 *   close of the device; opens, commands and closes of sessions are their
 *   ioctls. The context name, whether an operation was given, started and
 *   the client's misuse are never seen: names are empty, has_operation is
 *   1 and misuse 0. Memory references point where the driver saw them (the
 *   caller's buffer when the client registered it, else the client's
 *   shared-memory copy).
 * - The client is upstream: the first-generation mode cannot be set, and
 *   misuse is the real client's business (tee_sim_set_misuse_fatal does
 *   nothing).
 * - Shared memory: to the kernel an allocated or registered block is a
 *   shared-memory object like the one the client makes for each temporary
 *   reference, so the transcript shows none of them; the balance counts
 *   every object the driver made and freed (blocks_made, blocks_released,
 *   tee_sim_live_blocks) and every command (invokes). A failed allocation
 *   or registration is the next shared-memory ioctl refused with ENOMEM
 *   (the client answers TEEC_ERROR_OUT_OF_MEMORY): the nth call is counted
 *   among all of them, and 0 (every one) cannot be played.
 */
#include "../teec/tee_sim_shared.h"
#include "tee_drv_sim.h"
#include "tee_sim.h"

#include <errno.h>
#include <linux/tee.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kMax = TEE_SIM_TRANSCRIPT_MAX;

TeeSimRecord g_records[kMax];
size_t g_count = 0;
size_t g_built_from = static_cast<size_t>(-1); // driver transcript size the records reflect

enum class Ctx : uint8_t { None, Opened, Versioned, Refused, Live };
constexpr size_t kMaxCtx = 4096;
Ctx g_ctx[kMaxCtx];

Ctx &ctxState(uint32_t id) {
    static Ctx overflow;
    return id < kMaxCtx ? g_ctx[id] : overflow;
}

TeeSimRecord *emit(TeeSimCall call, uint32_t context) {
    if (g_count == kMax) {
        return nullptr;
    }
    TeeSimRecord *r = &g_records[g_count++];
    memset(r, 0, sizeof *r);
    r->call = call;
    r->context_id = context;
    r->has_operation = 1;
    return r;
}

void emitInit(uint32_t context, TEEC_Result result) {
    if (TeeSimRecord *r = emit(TEE_SIM_INITIALIZE_CONTEXT, context)) {
        r->result = result;
    }
}

TEEC_UUID uuidOf(const uint8_t b[16]) {
    TEEC_UUID u;
    u.timeLow = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                static_cast<uint32_t>(b[2]) << 8 | b[3];
    u.timeMid = static_cast<uint16_t>(b[4] << 8 | b[5]);
    u.timeHiAndVersion = static_cast<uint16_t>(b[6] << 8 | b[7]);
    memcpy(u.clockSeqAndNode, b + 8, 8);
    return u;
}

void params(TeeSimRecord &r, const TeeDrvRecord &d) {
    uint32_t types = 0;
    for (unsigned i = 0; i < 4 && i < d.num_params; ++i) {
        const uint32_t t = static_cast<uint32_t>(d.attr[i] & 0xffu);
        types |= t << (4u * i);
        if (t >= TEEC_VALUE_INPUT && t <= TEEC_VALUE_INOUT) {
            r.value[i].a = static_cast<uint32_t>(t == TEEC_VALUE_OUTPUT ? d.a_out[i] : d.a[i]);
            r.value[i].b = static_cast<uint32_t>(t == TEEC_VALUE_OUTPUT ? d.b_out[i] : d.b[i]);
        } else if (t >= TEEC_MEMREF_TEMP_INPUT && t <= TEEC_MEMREF_TEMP_INOUT) {
            r.buffer[i] = d.memory[i];
            r.size_in[i] = static_cast<size_t>(d.b[i]);
            r.size_out[i] = static_cast<size_t>(d.error == 0 ? d.b_out[i] : d.b[i]);
            if (t == TEEC_MEMREF_TEMP_INPUT && d.error == 0) {
                r.size_out[i] = r.size_in[i];
            }
        }
    }
    r.param_types = types;
}

void answer(TeeSimRecord &r, const TeeDrvRecord &d) {
    if (d.error != 0) {
        r.result = tee_sim_shared::clientResultOfErrno(d.error);
        r.origin = TEEC_ORIGIN_COMMS;
        snprintf(r.problem, sizeof r.problem, "%s", d.problem);
    } else {
        r.result = d.ret;
        r.origin = d.ret_origin;
    }
}

// A context whose version was asked and that goes on is an initialisation
// that succeeded.
void live(uint32_t context) {
    Ctx &c = ctxState(context);
    if (c == Ctx::Versioned || c == Ctx::None) {
        if (c == Ctx::Versioned) {
            emitInit(context, TEEC_SUCCESS);
        }
        c = Ctx::Live;
    }
}

// One record of the driver's transcript, as the client's calls it belongs to.
void take(const TeeDrvRecord &d) {
    if (d.privileged != 0u) {
        return;
    }
    switch (d.call) {
    case TEE_DRV_OPEN:
        if (d.device != 0u) {
            return; // the client tries the other device numbers after a failure: the same call
        }
        if (d.error != 0) {
            emitInit(0, TEEC_ERROR_ITEM_NOT_FOUND);
        } else {
            ctxState(d.context) = Ctx::Opened;
        }
        break;
    case TEE_DRV_VERSION:
        if (ctxState(d.context) == Ctx::Opened) {
            if (d.error != 0) {
                emitInit(d.context, TEEC_ERROR_ITEM_NOT_FOUND);
                ctxState(d.context) = Ctx::Refused;
            } else {
                ctxState(d.context) = Ctx::Versioned;
            }
        }
        break;
    case TEE_DRV_CLOSE:
        switch (ctxState(d.context)) {
        case Ctx::Versioned:
            emitInit(d.context, TEEC_ERROR_ITEM_NOT_FOUND); // refused after the version
            break;
        case Ctx::Opened:
        case Ctx::Refused:
            break;
        case Ctx::None:
        case Ctx::Live:
            emit(TEE_SIM_FINALIZE_CONTEXT, d.context);
            break;
        }
        ctxState(d.context) = Ctx::None;
        break;
    case TEE_DRV_OPEN_SESSION:
        live(d.context);
        if (TeeSimRecord *r = emit(TEE_SIM_OPEN_SESSION, d.context)) {
            r->uuid = uuidOf(d.uuid);
            r->login = d.login;
            r->session_id = d.session;
            params(*r, d);
            answer(*r, d);
        }
        break;
    case TEE_DRV_INVOKE:
        live(d.context);
        if (TeeSimRecord *r = emit(TEE_SIM_INVOKE_COMMAND, d.context)) {
            r->command = d.func;
            r->session_id = d.session;
            params(*r, d);
            answer(*r, d);
        }
        break;
    case TEE_DRV_CLOSE_SESSION:
        live(d.context);
        if (TeeSimRecord *r = emit(TEE_SIM_CLOSE_SESSION, d.context)) {
            r->session_id = d.session;
            snprintf(r->problem, sizeof r->problem, "%s", d.problem);
        }
        break;
    default:
        live(d.context);
        break;
    }
}

void rebuild() {
    const size_t n = tee_drv_transcript_size();
    if (n == g_built_from) {
        return;
    }
    g_built_from = n;
    g_count = 0;
    memset(g_ctx, 0, sizeof g_ctx);
    for (size_t i = 0; i < n; ++i) {
        take(*tee_drv_transcript(i));
    }
    // The last context's version was answered and nothing else came yet:
    // the client's initialisation returned success.
    for (uint32_t id = 0; id < kMaxCtx; ++id) {
        if (g_ctx[id] == Ctx::Versioned) {
            emitInit(id, TEEC_SUCCESS);
            g_ctx[id] = Ctx::Live;
        }
    }
}

uint32_t originFor(TEEC_Result result, uint32_t origin, uint32_t otherwise) {
    if (origin != 0u) {
        return origin;
    }
    return result == TEEC_ERROR_COMMUNICATION ? TEEC_ORIGIN_COMMS : otherwise;
}

} // namespace

extern "C" {

int tee_sim_fail_origin(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result,
                        uint32_t origin) {
    switch (call) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        // The device cannot be opened; the client says ITEM_NOT_FOUND.
        return tee_drv_fail(TEE_DRV_OPEN, 0, nth, ENOENT);
    case TEE_SIM_OPEN_SESSION:
        return tee_drv_fail_result(TEE_DRV_OPEN_SESSION, 0, nth, result,
                                   originFor(result, origin, TEEC_ORIGIN_TEE));
    case TEE_SIM_INVOKE_COMMAND:
        return tee_drv_fail_result(TEE_DRV_INVOKE,
                                   command == TEE_SIM_ANY_COMMAND ? TEE_DRV_ANY_FUNC : command, nth, result,
                                   originFor(result, origin, 0));
    case TEE_SIM_ALLOCATE_SHARED_MEMORY:
    case TEE_SIM_REGISTER_SHARED_MEMORY:
        // With TEE_GEN_CAP_REG_MEM the client registers what it allocates,
        // without it it allocates what it registers (a shadow).
        if (nth == 0u || result == TEEC_SUCCESS) {
            return -1;
        }
        return tee_drv_fail((tee_drv_caps() & TEE_GEN_CAP_REG_MEM) != 0u ? TEE_DRV_SHM_REGISTER
                                                                         : TEE_DRV_SHM_ALLOC,
                            0, nth, ENOMEM);
    default:
        return -1;
    }
}

int tee_sim_fail(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result) {
    return tee_sim_fail_origin(call, command, nth, result, 0);
}

int tee_sim_fail_errno(TeeSimCall call, uint32_t command, uint32_t nth, int error) {
    switch (call) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        return tee_drv_fail(TEE_DRV_OPEN, 0, nth, error);
    case TEE_SIM_OPEN_SESSION:
        return tee_drv_fail(TEE_DRV_OPEN_SESSION, 0, nth, error);
    case TEE_SIM_INVOKE_COMMAND:
        return tee_drv_fail(TEE_DRV_INVOKE, command == TEE_SIM_ANY_COMMAND ? TEE_DRV_ANY_FUNC : command, nth,
                            error);
    case TEE_SIM_ALLOCATE_SHARED_MEMORY:
    case TEE_SIM_REGISTER_SHARED_MEMORY:
        return error == ENOMEM ? tee_sim_fail(call, command, nth, TEEC_ERROR_OUT_OF_MEMORY) : -1;
    default:
        return -1;
    }
}

void tee_sim_clear_failures(void) { tee_drv_clear_failures(); }

void tee_sim_set_client_mode(TeeSimClientMode mode) { (void)mode; }
TeeSimClientMode tee_sim_client_mode(void) { return TEE_SIM_CLIENT_UPSTREAM; }

void tee_sim_set_misuse_fatal(int on) { (void)on; }

// What comes back of a buffer is the real client's rule (3.19 copies what
// fits), not the driver's: cases that choose another are not run here.
void tee_sim_set_copy_back(TeeSimCopyBack rule) { (void)rule; }

void tee_sim_block_opens(int on) { tee_drv_block_opens(on); }
uint32_t tee_sim_opens_waiting(void) { return tee_drv_opens_waiting(); }

void tee_sim_panic(void) { tee_drv_panic(); }

int tee_sim_install_ta(const TEEC_UUID *uuid) {
    if (uuid == nullptr) {
        return -1;
    }
    uint8_t b[16];
    b[0] = static_cast<uint8_t>(uuid->timeLow >> 24);
    b[1] = static_cast<uint8_t>(uuid->timeLow >> 16);
    b[2] = static_cast<uint8_t>(uuid->timeLow >> 8);
    b[3] = static_cast<uint8_t>(uuid->timeLow);
    b[4] = static_cast<uint8_t>(uuid->timeMid >> 8);
    b[5] = static_cast<uint8_t>(uuid->timeMid);
    b[6] = static_cast<uint8_t>(uuid->timeHiAndVersion >> 8);
    b[7] = static_cast<uint8_t>(uuid->timeHiAndVersion);
    memcpy(b + 8, uuid->clockSeqAndNode, 8);
    return tee_drv_install_ta(b);
}

size_t tee_sim_transcript_size(void) {
    rebuild();
    return g_count;
}

const TeeSimRecord *tee_sim_transcript(size_t index) {
    rebuild();
    return index < g_count ? &g_records[index] : nullptr;
}

uint64_t tee_sim_calls_total(void) {
    rebuild();
    return g_count + (tee_drv_calls_total() - tee_drv_transcript_size());
}

void tee_sim_clear_transcript(void) {
    tee_drv_clear_transcript();
    g_built_from = static_cast<size_t>(-1);
    g_count = 0;
}

void tee_sim_set_recording(int on) { tee_drv_set_recording(on); }

void tee_sim_balance(TeeSimBalance *out) {
    if (out == nullptr) {
        return;
    }
    memset(out, 0, sizeof *out);
    TeeDrvBalance d;
    tee_drv_balance(&d);
    out->sessions_killed = d.sessions_dropped;
    out->blocks_made = d.shm_created;
    out->blocks_released = d.shm_freed;
    out->invokes = d.invokes;
    if (tee_drv_calls_total() != tee_drv_transcript_size()) {
        // Not everything was kept: the driver's own counts.
        out->contexts_opened = d.contexts_opened;
        out->contexts_closed = d.contexts_closed;
        out->sessions_opened = d.sessions_opened;
        out->sessions_closed = d.sessions_closed;
        return;
    }
    rebuild();
    for (size_t i = 0; i < g_count; ++i) {
        const TeeSimRecord &r = g_records[i];
        switch (r.call) {
        case TEE_SIM_INITIALIZE_CONTEXT:
            out->contexts_opened += r.result == TEEC_SUCCESS ? 1u : 0u;
            break;
        case TEE_SIM_FINALIZE_CONTEXT:
            ++out->contexts_closed;
            break;
        case TEE_SIM_OPEN_SESSION:
            out->sessions_opened += r.result == TEEC_SUCCESS ? 1u : 0u;
            break;
        case TEE_SIM_CLOSE_SESSION:
            out->sessions_closed += r.problem[0] == '\0' ? 1u : 0u;
            break;
        default:
            break;
        }
    }
}

uint32_t tee_sim_open_contexts(void) { return tee_drv_open_contexts(); }
uint32_t tee_sim_open_sessions(void) { return tee_drv_open_sessions(); }
uint32_t tee_sim_live_blocks(void) { return tee_drv_live_shm(); }

const char *tee_sim_result_name(TEEC_Result result) { return tee_sim_shared::resultName(result); }

} // extern "C"
