// SPDX-License-Identifier: BSD-2-Clause
/*
 * Host stand-in for the TEE client library (libteec).
 *
 * Implements the GlobalPlatform TEE Client API in-process over the
 * simulated trusted applications that registered with it (tee_sim_ta.h);
 * like a real client it knows none of its own: those it was built with
 * are loaded from its folder when it is loaded. Beyond carrying calls out it is a test
 * instrument, stricter than a real client so that no bug of its caller can
 * pass: every call is checked against a table of live contexts and
 * sessions and misuse stops the program (see tee_sim.h), every byte of an
 * operation that the command does not set must be zero, temporary
 * references go through copies, shared memory is checked as OP-TEE's
 * client checks it, failures can be injected, and a transcript keeps what
 * the caller passed.
 *
 * Contexts and sessions are found by the caller's struct pointer and then
 * confirmed by the id and magic written into the struct, so a struct that
 * was never initialised, was closed, or holds garbage is simply unknown.
 * Pointers not in the table are never dereferenced.
 */
#include "tee_client_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

using namespace tee_sim_client;

namespace {

ContextSlot g_contexts[kMaxContexts];
SessionSlot g_sessions[kMaxSessions];
uint32_t g_next_context_id = 1;
uint32_t g_next_session_id = 1;

// Upstream clients (2.0 and later) read a context name as a capability
// string and know only the default TEE; first-generation ones opened a
// device by any name.
bool context_name_known(const char *name) {
    return g_client_mode == TEE_SIM_CLIENT_FIRST_GENERATION || name == NULL || strcmp(name, "optee-tz") == 0;
}

SessionSlot *find_session(const TEEC_Session *session, SessionState state) {
    if (session == NULL) {
        return NULL;
    }
    for (SessionSlot &slot : g_sessions) {
        if (slot.state == state && slot.session == session && session->imp_id == slot.id &&
            session->imp_magic == kSessionMagic) {
            return &slot;
        }
    }
    return NULL;
}

void copy_name(char (&dst)[kNameMax + 1], const char *src) {
    memset(dst, 0, sizeof dst);
    if (src == NULL) {
        return;
    }
    // Bounded read: the name need not be terminated within the limit.
    for (size_t i = 0; i < kNameMax && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
}

// Finalizing a context ends its sessions, as closing the client's device
// does: the trusted application's side is closed, the handles stay dead.
void kill_sessions(const ContextSlot &ctx) {
    for (SessionSlot &slot : g_sessions) {
        if (slot.state == SessionState::Open && slot.context == &ctx) {
            if (!slot.dead) {
                slot.ta->close_session(slot.ta_ctx);
            }
            slot.state = SessionState::Killed;
            slot.context = NULL;
            ++g_balance.sessions_killed;
        }
    }
}

SessionSlot *free_session_slot(const TEEC_Session *session) {
    // A killed session opened again is the same handle: its old slot goes.
    return freeSlot(g_sessions, find_session(session, SessionState::Killed), SessionState::Killed);
}

// The trusted application's part of an open, in a free slot.
TEEC_Result open_in_free_slot(TEEC_Context *context, ContextSlot &ctx, TEEC_Session *session,
                              const TeeSimTa &ta, TEEC_Operation *operation, TeeSimRecord &rec,
                              uint32_t *origin) {
    SessionSlot *slot = free_session_slot(session);
    if (slot == NULL) {
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
    TEEC_Parameter ta_params[kParams];
    uint32_t ta_types = 0;
    Copies copies;
    TEEC_Result res = marshal_in(operation, ctx, ta_params, &ta_types, copies, rec);
    if (res != TEEC_SUCCESS) {
        release(copies);
        return res;
    }
    void *ta_ctx = NULL;
    res = ta.open_session(ta_types, ta_params, &ta_ctx);
    *origin = TEEC_ORIGIN_TRUSTED_APP;
    marshal_out(operation, ta_params, rec);
    release(copies);
    if (res == TEEC_SUCCESS) {
        *slot = SessionSlot{};
        slot->state = SessionState::Open;
        slot->id = take_id(g_next_session_id);
        slot->session = session;
        slot->context = &ctx;
        slot->ta = &ta;
        slot->ta_ctx = ta_ctx;
        ++ctx.open_sessions;
        session->imp_ctx = context;
        session->imp_id = slot->id;
        session->imp_magic = kSessionMagic;
        rec.session_id = slot->id;
        ++g_balance.sessions_opened;
    } else if (ta_ctx != NULL) {
        ta.close_session(ta_ctx); // refused its open, yet kept a session: ended here
    }
    return res;
}

// An invoke on an open session, from the checks of the operation on.
TEEC_Result invoke_on(SessionSlot &s, uint32_t command, TEEC_Operation *operation, TeeSimRecord &rec,
                      uint32_t *origin) {
    char stray[160];
    if (operation != NULL && stray_byte("TEEC_InvokeCommand", *operation, stray, sizeof stray)) {
        misuse(rec, stray);
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    if (s.dead) {
        *origin = TEEC_ORIGIN_TEE;
        return TEEC_ERROR_TARGET_DEAD;
    }
    TEEC_Result res = TEEC_SUCCESS;
    if (uint32_t forced = 0; injected(TEE_SIM_INVOKE_COMMAND, command, &res, &forced)) {
        if (res == TEEC_ERROR_TARGET_DEAD) {
            panic_all_sessions();
            *origin = TEEC_ORIGIN_TEE;
        } else {
            *origin = TEEC_ORIGIN_TRUSTED_APP;
        }
        if (forced != 0u) {
            *origin = forced;
        }
        return res;
    }
    TEEC_Parameter ta_params[kParams];
    uint32_t ta_types = 0;
    Copies copies;
    res = marshal_in(operation, *s.context, ta_params, &ta_types, copies, rec);
    if (res == TEEC_SUCCESS) {
        res = s.ta->invoke_command(s.ta_ctx, command, ta_types, ta_params);
        *origin = TEEC_ORIGIN_TRUSTED_APP;
        marshal_out(operation, ta_params, rec);
    }
    release(copies);
    return res;
}

// The ending of an open and an invoke: the origin handed back where the
// caller asks for it, and the call recorded with its result.
TEEC_Result answered(TeeSimRecord &rec, TEEC_Result res, uint32_t origin, uint32_t *returnOrigin) {
    if (returnOrigin != nullptr) {
        *returnOrigin = origin;
        rec.origin = origin;
    }
    return finishWith(rec, res);
}

} // namespace

namespace tee_sim_client {

uint32_t take_id(uint32_t &next) {
    const uint32_t id = next++;
    if (next == 0u) { // 0 means "none" in the transcript
        next = 1;
    }
    return id;
}

ContextSlot *find_context(const TEEC_Context *ctx) {
    if (ctx == NULL) {
        return NULL;
    }
    for (ContextSlot &slot : g_contexts) {
        if (slot.live && slot.ctx == ctx && ctx->imp_id == slot.id && ctx->imp_magic == kContextMagic) {
            return &slot;
        }
    }
    return NULL;
}

void panic_all_sessions() {
    for (SessionSlot &slot : g_sessions) {
        if (slot.state == SessionState::Open) {
            slot.dead = true;
        }
    }
}

} // namespace tee_sim_client

extern "C" {

TEEC_EXPORT TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context) {
    TeeSimRecord rec = new_record(TEE_SIM_INITIALIZE_CONTEXT);
    copy_name(rec.name, name);
    rec.name_null = name == NULL ? 1u : 0u;
    TEEC_Result res = TEEC_SUCCESS;
    ContextSlot *free_slot = NULL;
    if (context == NULL) {
        refuse(rec, "TEEC_InitializeContext with a NULL context");
        res = TEEC_ERROR_BAD_PARAMETERS;
    } else if (find_context(context) != NULL) {
        // Initialising a live context again would lose it.
        misuse(rec, "TEEC_InitializeContext on a context that is already initialised");
        res = TEEC_ERROR_BAD_STATE;
    } else if (!injected(TEE_SIM_INITIALIZE_CONTEXT, 0, &res)) {
        if (!context_name_known(name)) {
            res = TEEC_ERROR_ITEM_NOT_FOUND;
        }
        for (ContextSlot &slot : g_contexts) {
            if (!slot.live) {
                free_slot = &slot;
                break;
            }
        }
        if (res == TEEC_SUCCESS && free_slot == NULL) {
            res = TEEC_ERROR_OUT_OF_MEMORY;
        }
    }
    if (res == TEEC_SUCCESS && free_slot != NULL) {
        free_slot->live = true;
        free_slot->id = take_id(g_next_context_id);
        free_slot->ctx = context;
        free_slot->open_sessions = 0;
        memcpy(free_slot->name, rec.name, sizeof free_slot->name);
        context->imp_id = free_slot->id;
        context->imp_magic = kContextMagic;
        rec.context_id = free_slot->id;
        ++g_balance.contexts_opened;
    }
    return finishWith(rec, res);
}

TEEC_EXPORT void TEEC_FinalizeContext(TEEC_Context *context) {
    TeeSimRecord rec = new_record(TEE_SIM_FINALIZE_CONTEXT);
    ContextSlot *slot = find_context(context);
    if (slot == NULL) {
        misuse(rec, "TEEC_FinalizeContext on a context that is not initialised");
        rec.result = TEEC_ERROR_BAD_STATE;
        finish(rec);
        return;
    }
    note_context(rec, *slot);
    if (slot->open_sessions != 0u) {
        misuse(rec, "TEEC_FinalizeContext with a session still open");
        rec.result = TEEC_ERROR_BAD_STATE;
        kill_sessions(*slot); // carried out all the same, as a real client does
    }
    if (live_blocks_of(*slot) != 0u) {
        misuse(rec, "TEEC_FinalizeContext with shared memory still allocated or registered");
        rec.result = TEEC_ERROR_BAD_STATE;
        drop_blocks(*slot);
    }
    context->imp_magic = 0;
    *slot = ContextSlot{};
    ++g_balance.contexts_closed;
    finish(rec);
}

TEEC_EXPORT TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                                         const TEEC_UUID *destination, uint32_t connectionMethod,
                                         const void *connectionData, TEEC_Operation *operation,
                                         uint32_t *returnOrigin) {
    (void)connectionData;
    TeeSimRecord rec = new_record(TEE_SIM_OPEN_SESSION);
    rec.login = connectionMethod;
    if (destination != NULL) {
        rec.uuid = *destination;
    }
    if (operation != NULL) {
        note_operation(rec, *operation);
    }
    TEEC_Result res = TEEC_SUCCESS;
    uint32_t origin = TEEC_ORIGIN_API;
    ContextSlot *ctx = find_context(context);
    if (ctx != NULL && session != NULL && destination != NULL) {
        g_open_gate.Pass();
    }
    if (ctx == NULL) {
        misuse(rec, "TEEC_OpenSession on a context that is not initialised");
        res = TEEC_ERROR_BAD_STATE;
    } else {
        char stray[160];
        note_context(rec, *ctx);
        if (session == NULL || destination == NULL) {
            refuse(rec, "TEEC_OpenSession with a NULL session or destination");
            res = TEEC_ERROR_BAD_PARAMETERS;
        } else if (find_session(session, SessionState::Open) != NULL) {
            // Opening over a live session would lose it.
            misuse(rec, "TEEC_OpenSession on a session that is already open");
            res = TEEC_ERROR_BAD_STATE;
        } else if (operation != NULL && stray_byte("TEEC_OpenSession", *operation, stray, sizeof stray)) {
            misuse(rec, stray);
            res = TEEC_ERROR_BAD_PARAMETERS;
        } else if (uint32_t forced = 0; injected(TEE_SIM_OPEN_SESSION, 0, &res, &forced)) {
            origin = res == TEEC_ERROR_COMMUNICATION ? TEEC_ORIGIN_COMMS : TEEC_ORIGIN_TEE;
            if (forced != 0u) {
                origin = forced;
            }
        } else if (const TeeSimTa *ta = ta_serving(*destination)) {
            res = open_in_free_slot(context, *ctx, session, *ta, operation, rec, &origin);
        } else {
            res = TEEC_ERROR_ITEM_NOT_FOUND;
            origin = TEEC_ORIGIN_TEE;
        }
    }
    if (operation != NULL && ctx != NULL) {
        operation->imp_session = session;
    }
    return answered(rec, res, origin, returnOrigin);
}

TEEC_EXPORT void TEEC_CloseSession(TEEC_Session *session) {
    TeeSimRecord rec = new_record(TEE_SIM_CLOSE_SESSION);
    SessionSlot *slot = find_session(session, SessionState::Open);
    if (slot == NULL) {
        SessionSlot *killed = find_session(session, SessionState::Killed);
        misuse(rec, killed != NULL
                        ? "TEEC_CloseSession on a session that is not open (its context was finalized)"
                        : "TEEC_CloseSession on a session that is not open");
        if (killed != NULL) {
            note_session(rec, *killed);
            *killed = SessionSlot{}; // the handle is released
        }
        rec.result = TEEC_ERROR_BAD_STATE;
        finish(rec);
        return;
    }
    note_session(rec, *slot);
    // A panicked TA is gone already; closing only releases the handle.
    if (!slot->dead) {
        slot->ta->close_session(slot->ta_ctx);
    }
    --slot->context->open_sessions;
    session->imp_magic = 0;
    *slot = SessionSlot{};
    ++g_balance.sessions_closed;
    finish(rec);
}

TEEC_EXPORT TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                                           TEEC_Operation *operation, uint32_t *returnOrigin) {
    TeeSimRecord rec = new_record(TEE_SIM_INVOKE_COMMAND);
    ++g_balance.invokes;
    rec.command = commandID;
    if (operation != NULL) {
        note_operation(rec, *operation);
    }
    TEEC_Result res = TEEC_SUCCESS;
    uint32_t origin = TEEC_ORIGIN_API;
    SessionSlot *s = find_session(session, SessionState::Open);
    if (s == NULL) {
        if (const SessionSlot *killed = find_session(session, SessionState::Killed)) {
            note_session(rec, *killed);
            misuse(rec, "TEEC_InvokeCommand on a session that is not open (its context was finalized)");
            // The client's device is closed: the call fails on the way in.
            res = TEEC_ERROR_GENERIC;
            origin = TEEC_ORIGIN_COMMS;
        } else {
            misuse(rec, "TEEC_InvokeCommand on a session that is not open");
            res = TEEC_ERROR_BAD_STATE;
        }
    } else {
        note_session(rec, *s);
        res = invoke_on(*s, commandID, operation, rec, &origin);
        if (operation != NULL) {
            operation->imp_session = session;
        }
    }
    return answered(rec, res, origin, returnOrigin);
}

TEEC_EXPORT void TEEC_RequestCancellation(TEEC_Operation *operation) {
    // Every operation runs to completion inside the call that started it,
    // so there is never one in flight to cancel.
    (void)operation;
}

} // extern "C"
