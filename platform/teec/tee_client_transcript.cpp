// SPDX-License-Identifier: BSD-2-Clause
// What the stand-in TEE client records and counts: the transcript of the
// calls, the balance of what was opened and closed, refusals and misuse.
#include "tee_client_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace tee_sim_client;

namespace {

TeeSimRecord g_transcript[TEE_SIM_TRANSCRIPT_MAX];
size_t g_transcript_size = 0;
uint64_t g_calls_total = 0;
bool g_recording = true;

bool g_misuse_fatal = true;

} // namespace

namespace tee_sim_client {

TeeSimBalance g_balance;

TeeSimRecord new_record(TeeSimCall call) {
    TeeSimRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.call = call;
    return rec;
}

void note_context(TeeSimRecord &rec, const ContextSlot &ctx) {
    rec.context_id = ctx.id;
    memcpy(rec.name, ctx.name, sizeof rec.name);
}

void note_session(TeeSimRecord &rec, const SessionSlot &s) {
    rec.session_id = s.id;
    if (s.context != NULL) {
        note_context(rec, *s.context);
    }
}

void finish(const TeeSimRecord &rec) {
    ++g_calls_total;
    if (g_recording && g_transcript_size < TEE_SIM_TRANSCRIPT_MAX) {
        g_transcript[g_transcript_size++] = rec;
    }
}

// A call that returns a result ends with it recorded.
TEEC_Result finishWith(TeeSimRecord &rec, TEEC_Result result) {
    rec.result = result;
    finish(rec);
    return result;
}

// A call the client refuses, as a real one would; not misuse.
void refuse(TeeSimRecord &rec, const char *why) { snprintf(rec.problem, sizeof rec.problem, "%s", why); }

// A bug of the caller: recorded and counted, and unless that is turned off
// the program stops here, so that the test that made the call fails at it.
void misuse(TeeSimRecord &rec, const char *what) {
    rec.misuse = 1;
    refuse(rec, what);
    ++g_balance.misuses;
    if (g_misuse_fatal) {
        finish(rec);
        fprintf(stderr, "tee_sim: misuse: %s\n", what);
        abort();
    }
}

} // namespace tee_sim_client

extern "C" {

TEEC_EXPORT void tee_sim_set_misuse_fatal(int on) { g_misuse_fatal = on != 0; }

TEEC_EXPORT size_t tee_sim_transcript_size(void) { return g_transcript_size; }

TEEC_EXPORT const TeeSimRecord *tee_sim_transcript(size_t index) {
    return index < g_transcript_size ? &g_transcript[index] : NULL;
}

TEEC_EXPORT uint64_t tee_sim_calls_total(void) { return g_calls_total; }

TEEC_EXPORT void tee_sim_clear_transcript(void) {
    g_transcript_size = 0;
    g_calls_total = 0;
}

TEEC_EXPORT void tee_sim_set_recording(int on) { g_recording = on != 0; }

TEEC_EXPORT void tee_sim_balance(TeeSimBalance *out) {
    if (out != NULL) {
        *out = g_balance;
    }
}

TEEC_EXPORT uint32_t tee_sim_open_contexts(void) {
    return g_balance.contexts_opened - g_balance.contexts_closed;
}

TEEC_EXPORT uint32_t tee_sim_live_blocks(void) { return g_balance.blocks_made - g_balance.blocks_released; }

TEEC_EXPORT uint32_t tee_sim_open_sessions(void) {
    return g_balance.sessions_opened - g_balance.sessions_closed - g_balance.sessions_killed;
}

TEEC_EXPORT const char *tee_sim_result_name(TEEC_Result result) { return tee_sim_shared::resultName(result); }

} // extern "C"
