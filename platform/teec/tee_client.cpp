/*
 * Host stand-in for the TEE client library (libteec).
 *
 * Implements the GlobalPlatform TEE Client API over the simulated SVP
 * trusted application, in-process. Beyond carrying calls out it is a test
 * instrument: every call is checked against a table of live contexts and
 * sessions (misuse is answered, counted and recorded, never crashed on),
 * failures can be injected, and a transcript keeps what the client passed.
 *
 * Contexts and sessions are found by the caller's struct pointer and then
 * confirmed by the id and magic written into the struct, so a struct that
 * was never initialised, was closed, or holds garbage is simply unknown.
 * Pointers not in the table are never dereferenced.
 */
#include "tee_client_api.h"
#include "tee_sim.h"

#include "svp_ta_entry.h"
#include "varnok_ta.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEEC_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint32_t kContextMagic = 0x43434554u; // "TECC"
constexpr uint32_t kSessionMagic = 0x53434554u; // "TECS"

constexpr size_t kMaxContexts = 32;
constexpr size_t kMaxSessions = 64;
constexpr size_t kMaxSharedMems = 32;
constexpr size_t kMaxFailures = 32;
constexpr size_t kMaxExtraTas = 16;
constexpr size_t kNameMax = 31;

struct ContextSlot {
    bool live;
    uint32_t id;
    TEEC_Context *ctx;
    uint32_t open_sessions;
    char name[kNameMax + 1];
};

struct SessionSlot {
    bool live;
    bool dead; // the TA panicked while this session was open
    uint32_t id;
    TEEC_Session *session;
    ContextSlot *context;
    void *ta_ctx;
};

struct SharedMemSlot {
    bool live;
    uint32_t id;
    TEEC_SharedMemory *shm;
};

struct Failure {
    bool armed;
    uint64_t seq; // arming order: the oldest due failure fires first
    TeeSimCall call;
    uint32_t command;
    uint32_t countdown; // 0: every matching call
    TEEC_Result result;
    uint32_t origin; // 0: the origin the stand-in would give
};

ContextSlot g_contexts[kMaxContexts];
SessionSlot g_sessions[kMaxSessions];
SharedMemSlot g_shms[kMaxSharedMems];
uint32_t g_next_context_id = 1;
uint32_t g_next_session_id = 1;
uint32_t g_next_shm_id = 1;

Failure g_failures[kMaxFailures];
uint64_t g_failure_seq = 0;

TEEC_UUID g_extra_tas[kMaxExtraTas];
size_t g_extra_ta_count = 0;

TeeSimRecord g_transcript[TEE_SIM_TRANSCRIPT_MAX];
size_t g_transcript_size = 0;
uint64_t g_calls_total = 0;
bool g_recording = true;

TeeSimBalance g_balance;

TeeSimClientMode g_client_mode = TEE_SIM_CLIENT_FIRST_GENERATION;

// Upstream clients (2.0 and later) read a context name as a capability
// string and know only the default TEE; first-generation ones opened a
// device by any name.
bool context_name_known(const char *name) {
    return g_client_mode == TEE_SIM_CLIENT_FIRST_GENERATION || name == NULL || strcmp(name, "optee-tz") == 0;
}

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

SessionSlot *find_session(const TEEC_Session *session) {
    if (session == NULL) {
        return NULL;
    }
    for (SessionSlot &slot : g_sessions) {
        if (slot.live && slot.session == session && session->imp_id == slot.id &&
            session->imp_magic == kSessionMagic) {
            return &slot;
        }
    }
    return NULL;
}

SharedMemSlot *find_shm(const TEEC_SharedMemory *shm) {
    if (shm == NULL) {
        return NULL;
    }
    for (SharedMemSlot &slot : g_shms) {
        if (slot.live && slot.shm == shm && shm->imp_id == slot.id) {
            return &slot;
        }
    }
    return NULL;
}

bool uuid_equal(const TEEC_UUID &a, const TEEC_UUID &b) {
    return a.timeLow == b.timeLow && a.timeMid == b.timeMid && a.timeHiAndVersion == b.timeHiAndVersion &&
           memcmp(a.clockSeqAndNode, b.clockSeqAndNode, sizeof a.clockSeqAndNode) == 0;
}

constexpr TEEC_UUID kSvpUuid = TA_SVP_UUID;

bool ta_installed(const TEEC_UUID &uuid) {
    if (uuid_equal(uuid, kSvpUuid)) {
        return true;
    }
    for (size_t i = 0; i < g_extra_ta_count; ++i) {
        if (uuid_equal(uuid, g_extra_tas[i])) {
            return true;
        }
    }
    return false;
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

// Consumes one matching call from every armed failure and reports the one
// that fires. A failure that falls due on the same call as an older one
// stays due and fires on the next matching call, so none is lost.
bool injected(TeeSimCall call, uint32_t command, TEEC_Result *result, uint32_t *origin = NULL) {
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

void panic_all_sessions() {
    for (SessionSlot &slot : g_sessions) {
        if (slot.live) {
            slot.dead = true;
        }
    }
}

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
    note_context(rec, *s.context);
}

void note_misuse(TeeSimRecord &rec) {
    rec.misuse = 1;
    ++g_balance.misuses;
}

void finish(const TeeSimRecord &rec) {
    ++g_calls_total;
    if (g_recording && g_transcript_size < TEE_SIM_TRANSCRIPT_MAX) {
        g_transcript[g_transcript_size++] = rec;
    }
}

bool is_memref(uint32_t type) { return type >= TEEC_MEMREF_TEMP_INPUT; }

bool is_value(uint32_t type) { return type >= TEEC_VALUE_INPUT && type <= TEEC_VALUE_INOUT; }

// The operation exactly as the client handed it over.
void note_operation(TeeSimRecord &rec, const TEEC_Operation &op) {
    rec.has_operation = 1;
    rec.started = op.started;
    rec.param_types = op.paramTypes;
    for (unsigned i = 0; i < 4u; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op.paramTypes, i);
        const TEEC_Parameter &p = op.params[i];
        if (is_value(type)) {
            rec.value[i] = p.value;
        } else if (type >= TEEC_MEMREF_TEMP_INPUT && type <= TEEC_MEMREF_TEMP_INOUT) {
            rec.buffer[i] = p.tmpref.buffer;
            rec.size_in[i] = p.tmpref.size;
        } else if (type == TEEC_MEMREF_WHOLE) {
            if (p.memref.parent != NULL) {
                rec.buffer[i] = p.memref.parent->buffer;
                rec.size_in[i] = p.memref.parent->size;
            }
        } else if (type >= TEEC_MEMREF_PARTIAL_INPUT && type <= TEEC_MEMREF_PARTIAL_INOUT) {
            // The block's start: the offset may be nonsense, and is checked
            // only when the call is carried out.
            if (p.memref.parent != NULL) {
                rec.buffer[i] = p.memref.parent->buffer;
            }
            rec.size_in[i] = p.memref.size;
        }
        rec.size_out[i] = rec.size_in[i];
    }
}

// Turns the client's parameters into what the TA sees: registered memory
// becomes a plain reference into the block, as the TEE core would map it.
// Returns false when a parameter cannot be passed at all.
bool marshal_in(const TEEC_Operation *op, uint32_t *ta_types, TEEC_Parameter ta_params[4]) {
    memset(ta_params, 0, 4u * sizeof(TEEC_Parameter));
    *ta_types = 0;
    if (op == NULL) {
        return true;
    }
    uint32_t types = 0;
    for (unsigned i = 0; i < 4u; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
        const TEEC_Parameter &p = op->params[i];
        uint32_t ta_type = type;
        switch (type) {
        case TEEC_NONE:
            break;
        case TEEC_VALUE_INPUT:
        case TEEC_VALUE_OUTPUT:
        case TEEC_VALUE_INOUT:
            ta_params[i].value = p.value;
            break;
        case TEEC_MEMREF_TEMP_INPUT:
        case TEEC_MEMREF_TEMP_OUTPUT:
        case TEEC_MEMREF_TEMP_INOUT:
            ta_params[i].tmpref = p.tmpref;
            break;
        case TEEC_MEMREF_WHOLE: {
            const TEEC_SharedMemory *shm = p.memref.parent;
            if (shm == NULL || shm->buffer == NULL) {
                return false;
            }
            const uint32_t dir = shm->flags & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT);
            if (dir == TEEC_MEM_INPUT) {
                ta_type = TEEC_MEMREF_TEMP_INPUT;
            } else if (dir == TEEC_MEM_OUTPUT) {
                ta_type = TEEC_MEMREF_TEMP_OUTPUT;
            } else if (dir != 0u) {
                ta_type = TEEC_MEMREF_TEMP_INOUT;
            } else {
                return false;
            }
            ta_params[i].tmpref.buffer = shm->buffer;
            ta_params[i].tmpref.size = shm->size;
            break;
        }
        case TEEC_MEMREF_PARTIAL_INPUT:
        case TEEC_MEMREF_PARTIAL_OUTPUT:
        case TEEC_MEMREF_PARTIAL_INOUT: {
            const TEEC_SharedMemory *shm = p.memref.parent;
            if (shm == NULL || shm->buffer == NULL) {
                return false;
            }
            // Partial types carry the direction in their low bits.
            const uint32_t need = type & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT);
            if ((shm->flags & need) != need) {
                return false;
            }
            if (p.memref.offset > shm->size || p.memref.size > shm->size - p.memref.offset) {
                return false;
            }
            ta_type = type - (TEEC_MEMREF_PARTIAL_INPUT - TEEC_MEMREF_TEMP_INPUT);
            ta_params[i].tmpref.buffer = static_cast<unsigned char *>(shm->buffer) + p.memref.offset;
            ta_params[i].tmpref.size = p.memref.size;
            break;
        }
        default:
            return false;
        }
        types |= ta_type << (4u * i);
    }
    *ta_types = types;
    return true;
}

// Hands back what the TA may have changed: output values and the sizes of
// output references.
void marshal_out(TEEC_Operation *op, const TEEC_Parameter ta_params[4], TeeSimRecord &rec) {
    if (op == NULL) {
        return;
    }
    for (unsigned i = 0; i < 4u; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
        TEEC_Parameter &p = op->params[i];
        switch (type) {
        case TEEC_VALUE_OUTPUT:
        case TEEC_VALUE_INOUT:
            p.value = ta_params[i].value;
            break;
        case TEEC_MEMREF_TEMP_OUTPUT:
        case TEEC_MEMREF_TEMP_INOUT:
            p.tmpref.size = ta_params[i].tmpref.size;
            break;
        case TEEC_MEMREF_WHOLE:
        case TEEC_MEMREF_PARTIAL_OUTPUT:
        case TEEC_MEMREF_PARTIAL_INOUT:
            p.memref.size = ta_params[i].tmpref.size;
            break;
        default:
            break;
        }
        if (is_memref(type)) {
            rec.size_out[i] = ta_params[i].tmpref.size;
        }
    }
}

SessionSlot *free_session_slot() {
    for (SessionSlot &slot : g_sessions) {
        if (!slot.live) {
            return &slot;
        }
    }
    return NULL;
}

// The trusted application's part of an open, in a free slot.
TEEC_Result open_in_free_slot(TEEC_Context *context, ContextSlot &ctx, TEEC_Session *session,
                              TEEC_Operation *operation, uint32_t ta_types, TEEC_Parameter ta_params[4],
                              TeeSimRecord &rec, uint32_t *origin) {
    SessionSlot *slot = free_session_slot();
    if (slot == NULL) {
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
    void *ta_ctx = NULL;
    const TEEC_Result res = svp_ta_open_session(ta_types, ta_params, &ta_ctx);
    *origin = TEEC_ORIGIN_TRUSTED_APP;
    marshal_out(operation, ta_params, rec);
    if (res == TEEC_SUCCESS) {
        slot->live = true;
        slot->dead = false;
        slot->id = take_id(g_next_session_id);
        slot->session = session;
        slot->context = &ctx;
        slot->ta_ctx = ta_ctx;
        ++ctx.open_sessions;
        session->imp_ctx = context;
        session->imp_id = slot->id;
        session->imp_magic = kSessionMagic;
        rec.session_id = slot->id;
        ++g_balance.sessions_opened;
    }
    return res;
}

// Host runs of the demo and the tools choose the client and arm failures
// without code:
//   TEE_SIM_CLIENT=first-generation|upstream
//   TEE_SIM_FAIL=CALL:RESULT[:ORIGIN][,...]   CALL is init, open or invoke;
//                                            every such call fails
// A setting the stand-in does not understand stops the program: a typo
// must not pass for a working client.
[[noreturn]] void bad_setting(const char *name, const char *value) {
    fprintf(stderr, "tee_sim: cannot read %s=%s\n", name, value);
    exit(2);
}

void arm_failure_from(const char *item, size_t len, const char *whole) {
    char text[64];
    if (len == 0 || len >= sizeof text) {
        bad_setting("TEE_SIM_FAIL", whole);
    }
    memcpy(text, item, len);
    text[len] = '\0';
    char *result_text = strchr(text, ':');
    if (result_text == NULL) {
        bad_setting("TEE_SIM_FAIL", whole);
    }
    *result_text++ = '\0';
    TeeSimCall call;
    if (strcmp(text, "init") == 0) {
        call = TEE_SIM_INITIALIZE_CONTEXT;
    } else if (strcmp(text, "open") == 0) {
        call = TEE_SIM_OPEN_SESSION;
    } else if (strcmp(text, "invoke") == 0) {
        call = TEE_SIM_INVOKE_COMMAND;
    } else {
        bad_setting("TEE_SIM_FAIL", whole);
    }
    char *end = NULL;
    // long long: the range check means the same where long is 32 bits.
    const unsigned long long result = strtoull(result_text, &end, 0);
    unsigned long long origin = 0;
    if (*end == ':') {
        origin = strtoull(end + 1, &end, 0);
    }
    if (end == result_text || *end != '\0' || result == 0 || result > UINT32_MAX || origin > UINT32_MAX ||
        tee_sim_fail_origin(call, TEE_SIM_ANY_COMMAND, 0, static_cast<TEEC_Result>(result),
                            static_cast<uint32_t>(origin)) != 0) {
        bad_setting("TEE_SIM_FAIL", whole);
    }
}

__attribute__((constructor)) void configure_from_environment() {
    const char *mode = getenv("TEE_SIM_CLIENT");
    if (mode != NULL) {
        if (strcmp(mode, "upstream") == 0) {
            g_client_mode = TEE_SIM_CLIENT_UPSTREAM;
        } else if (strcmp(mode, "first-generation") == 0) {
            g_client_mode = TEE_SIM_CLIENT_FIRST_GENERATION;
        } else {
            bad_setting("TEE_SIM_CLIENT", mode);
        }
    }
    const char *fail = getenv("TEE_SIM_FAIL");
    if (fail != NULL && *fail != '\0') {
        for (const char *item = fail;;) {
            const size_t len = strcspn(item, ",");
            arm_failure_from(item, len, fail);
            if (item[len] == '\0') {
                break;
            }
            item += len + 1;
        }
    }
}

} // namespace

extern "C" {

TEEC_EXPORT TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context) {
    TeeSimRecord rec = new_record(TEE_SIM_INITIALIZE_CONTEXT);
    copy_name(rec.name, name);
    TEEC_Result res = TEEC_SUCCESS;
    ContextSlot *free_slot = NULL;
    if (context == NULL) {
        res = TEEC_ERROR_BAD_PARAMETERS;
    } else if (find_context(context) != NULL) {
        // Initialising a live context again would lose it.
        note_misuse(rec);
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
    rec.result = res;
    finish(rec);
    return res;
}

TEEC_EXPORT void TEEC_FinalizeContext(TEEC_Context *context) {
    TeeSimRecord rec = new_record(TEE_SIM_FINALIZE_CONTEXT);
    ContextSlot *slot = find_context(context);
    if (slot == NULL) {
        note_misuse(rec);
        rec.result = TEEC_ERROR_BAD_STATE;
    } else if (slot->open_sessions != 0u) {
        // Refused: the context stays usable, so its sessions can still be
        // closed and the leak shows in the balance.
        note_context(rec, *slot);
        note_misuse(rec);
        rec.result = TEEC_ERROR_BAD_STATE;
    } else {
        note_context(rec, *slot);
        context->imp_magic = 0;
        *slot = ContextSlot{};
        ++g_balance.contexts_closed;
    }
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
    TEEC_Parameter ta_params[4];
    uint32_t ta_types = 0;
    if (ctx == NULL) {
        note_misuse(rec);
        res = TEEC_ERROR_BAD_STATE;
    } else {
        note_context(rec, *ctx);
        // The checks come in the order a client meets them; two answer alike.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if (session == NULL || destination == NULL) {
            res = TEEC_ERROR_BAD_PARAMETERS;
        } else if (find_session(session) != NULL) {
            // Opening over a live session would lose it.
            note_misuse(rec);
            res = TEEC_ERROR_BAD_STATE;
        } else if (uint32_t forced = 0; injected(TEE_SIM_OPEN_SESSION, 0, &res, &forced)) {
            origin = res == TEEC_ERROR_COMMUNICATION ? TEEC_ORIGIN_COMMS : TEEC_ORIGIN_TEE;
            if (forced != 0u) {
                origin = forced;
            }
        } else if (!ta_installed(*destination)) {
            res = TEEC_ERROR_ITEM_NOT_FOUND;
            origin = TEEC_ORIGIN_TEE;
        } else if (!marshal_in(operation, &ta_types, ta_params)) {
            res = TEEC_ERROR_BAD_PARAMETERS;
        } else {
            res = open_in_free_slot(context, *ctx, session, operation, ta_types, ta_params, rec, &origin);
        }
    }
    if (operation != NULL && ctx != NULL) {
        operation->imp_session = session;
    }
    if (returnOrigin != NULL) {
        *returnOrigin = origin;
        rec.origin = origin;
    }
    rec.result = res;
    finish(rec);
    return res;
}

TEEC_EXPORT void TEEC_CloseSession(TEEC_Session *session) {
    TeeSimRecord rec = new_record(TEE_SIM_CLOSE_SESSION);
    SessionSlot *slot = find_session(session);
    if (slot == NULL) {
        note_misuse(rec);
        rec.result = TEEC_ERROR_BAD_STATE;
    } else {
        note_session(rec, *slot);
        // A panicked TA is gone already; closing only releases the handle.
        if (!slot->dead) {
            svp_ta_close_session(slot->ta_ctx);
        }
        --slot->context->open_sessions;
        session->imp_magic = 0;
        *slot = SessionSlot{};
        ++g_balance.sessions_closed;
    }
    finish(rec);
}

TEEC_EXPORT TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                                           TEEC_Operation *operation, uint32_t *returnOrigin) {
    TeeSimRecord rec = new_record(TEE_SIM_INVOKE_COMMAND);
    rec.command = commandID;
    if (operation != NULL) {
        note_operation(rec, *operation);
    }
    TEEC_Result res = TEEC_SUCCESS;
    uint32_t origin = TEEC_ORIGIN_API;
    SessionSlot *s = find_session(session);
    if (s == NULL) {
        note_misuse(rec);
        res = TEEC_ERROR_BAD_STATE;
    } else {
        note_session(rec, *s);
        if (operation != NULL) {
            operation->imp_session = session;
        }
        TEEC_Parameter ta_params[4];
        uint32_t ta_types = 0;
        if (s->dead) {
            res = TEEC_ERROR_TARGET_DEAD;
            origin = TEEC_ORIGIN_TEE;
        } else if (uint32_t forced = 0; injected(TEE_SIM_INVOKE_COMMAND, commandID, &res, &forced)) {
            if (res == TEEC_ERROR_TARGET_DEAD) {
                panic_all_sessions();
                origin = TEEC_ORIGIN_TEE;
            } else {
                origin = TEEC_ORIGIN_TRUSTED_APP;
            }
            if (forced != 0u) {
                origin = forced;
            }
        } else if (!marshal_in(operation, &ta_types, ta_params)) {
            res = TEEC_ERROR_BAD_PARAMETERS;
        } else {
            res = svp_ta_invoke_command(s->ta_ctx, commandID, ta_types, ta_params);
            origin = TEEC_ORIGIN_TRUSTED_APP;
            marshal_out(operation, ta_params, rec);
        }
    }
    if (returnOrigin != NULL) {
        *returnOrigin = origin;
        rec.origin = origin;
    }
    rec.result = res;
    finish(rec);
    return res;
}

TEEC_EXPORT TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    if (find_context(context) == NULL) {
        ++g_balance.misuses;
        return TEEC_ERROR_BAD_STATE;
    }
    if (sharedMem == NULL || sharedMem->buffer == NULL || sharedMem->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE ||
        (sharedMem->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) != 0u || find_shm(sharedMem) != NULL) {
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    for (SharedMemSlot &slot : g_shms) {
        if (!slot.live) {
            slot.live = true;
            slot.id = take_id(g_next_shm_id);
            slot.shm = sharedMem;
            sharedMem->imp_id = slot.id;
            sharedMem->imp_allocated = 0;
            return TEEC_SUCCESS;
        }
    }
    return TEEC_ERROR_OUT_OF_MEMORY;
}

TEEC_EXPORT TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    if (find_context(context) == NULL) {
        ++g_balance.misuses;
        return TEEC_ERROR_BAD_STATE;
    }
    if (sharedMem == NULL || sharedMem->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE ||
        (sharedMem->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) != 0u || find_shm(sharedMem) != NULL) {
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    // A zero-sized block still gets a unique, freeable address.
    void *buffer = calloc(1, sharedMem->size != 0u ? sharedMem->size : 1u);
    if (buffer == NULL) {
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
    sharedMem->buffer = buffer;
    const TEEC_Result res = TEEC_RegisterSharedMemory(context, sharedMem);
    if (res != TEEC_SUCCESS) {
        free(buffer);
        sharedMem->buffer = NULL;
        return res;
    }
    sharedMem->imp_allocated = 1;
    return TEEC_SUCCESS;
}

TEEC_EXPORT void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem) {
    SharedMemSlot *slot = find_shm(sharedMem);
    if (slot == NULL) {
        ++g_balance.misuses;
        return;
    }
    if (sharedMem->imp_allocated != 0u) {
        free(sharedMem->buffer);
        sharedMem->buffer = NULL;
        sharedMem->size = 0;
    }
    sharedMem->imp_id = 0;
    sharedMem->imp_allocated = 0;
    *slot = SharedMemSlot{};
}

TEEC_EXPORT void TEEC_RequestCancellation(TEEC_Operation *operation) {
    // Every operation runs to completion inside the call that started it,
    // so there is never one in flight to cancel.
    (void)operation;
}

TEEC_EXPORT int tee_sim_fail_origin(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result,
                                    uint32_t origin) {
    if (call != TEE_SIM_INITIALIZE_CONTEXT && call != TEE_SIM_OPEN_SESSION &&
        call != TEE_SIM_INVOKE_COMMAND) {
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

TEEC_EXPORT void tee_sim_set_client_mode(TeeSimClientMode mode) { g_client_mode = mode; }

TEEC_EXPORT TeeSimClientMode tee_sim_client_mode(void) { return g_client_mode; }

TEEC_EXPORT void tee_sim_clear_failures(void) {
    for (Failure &f : g_failures) {
        f = Failure{};
    }
}

TEEC_EXPORT void tee_sim_panic(void) { panic_all_sessions(); }

TEEC_EXPORT int tee_sim_install_ta(const TEEC_UUID *uuid) {
    if (uuid == NULL) {
        return -1;
    }
    if (ta_installed(*uuid)) {
        return 0;
    }
    if (g_extra_ta_count == kMaxExtraTas) {
        return -1;
    }
    g_extra_tas[g_extra_ta_count++] = *uuid;
    return 0;
}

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

TEEC_EXPORT uint32_t tee_sim_open_sessions(void) {
    return g_balance.sessions_opened - g_balance.sessions_closed;
}

TEEC_EXPORT const char *tee_sim_result_name(TEEC_Result result) {
    switch (result) {
    case TEEC_SUCCESS:
        return "TEEC_SUCCESS";
    case TEEC_ERROR_GENERIC:
        return "TEEC_ERROR_GENERIC";
    case TEEC_ERROR_ACCESS_DENIED:
        return "TEEC_ERROR_ACCESS_DENIED";
    case TEEC_ERROR_CANCEL:
        return "TEEC_ERROR_CANCEL";
    case TEEC_ERROR_ACCESS_CONFLICT:
        return "TEEC_ERROR_ACCESS_CONFLICT";
    case TEEC_ERROR_EXCESS_DATA:
        return "TEEC_ERROR_EXCESS_DATA";
    case TEEC_ERROR_BAD_FORMAT:
        return "TEEC_ERROR_BAD_FORMAT";
    case TEEC_ERROR_BAD_PARAMETERS:
        return "TEEC_ERROR_BAD_PARAMETERS";
    case TEEC_ERROR_BAD_STATE:
        return "TEEC_ERROR_BAD_STATE";
    case TEEC_ERROR_ITEM_NOT_FOUND:
        return "TEEC_ERROR_ITEM_NOT_FOUND";
    case TEEC_ERROR_NOT_IMPLEMENTED:
        return "TEEC_ERROR_NOT_IMPLEMENTED";
    case TEEC_ERROR_NOT_SUPPORTED:
        return "TEEC_ERROR_NOT_SUPPORTED";
    case TEEC_ERROR_NO_DATA:
        return "TEEC_ERROR_NO_DATA";
    case TEEC_ERROR_OUT_OF_MEMORY:
        return "TEEC_ERROR_OUT_OF_MEMORY";
    case TEEC_ERROR_BUSY:
        return "TEEC_ERROR_BUSY";
    case TEEC_ERROR_COMMUNICATION:
        return "TEEC_ERROR_COMMUNICATION";
    case TEEC_ERROR_SECURITY:
        return "TEEC_ERROR_SECURITY";
    case TEEC_ERROR_SHORT_BUFFER:
        return "TEEC_ERROR_SHORT_BUFFER";
    case TEEC_ERROR_EXTERNAL_CANCEL:
        return "TEEC_ERROR_EXTERNAL_CANCEL";
    case TEEC_ERROR_TARGET_DEAD:
        return "TEEC_ERROR_TARGET_DEAD";
    default:
        return "unknown";
    }
}

} // extern "C"
