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
#include "tee_sim.h"
#include "tee_sim_shared.h"
#include "tee_sim_ta.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEEC_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint32_t kContextMagic = 0x43434554u; // "TECC"
constexpr uint32_t kSessionMagic = 0x53434554u; // "TECS"
constexpr uint32_t kBlockMagic = 0x4d434554u;   // "TECM"
// Written into a block's struct when it is released, so that a later use
// of it is told apart from a use of memory that was never a block.
constexpr uint32_t kReleasedMagic = 0x52434554u; // "TECR"

constexpr size_t kMaxContexts = 32;
constexpr size_t kMaxSessions = 64;
constexpr size_t kMaxBlocks = 64;
// What an allocated block holds before anyone writes it: not zeros, so a
// caller that expects zeros is seen.
constexpr unsigned char kFreshBlockByte = 0xA5;
constexpr size_t kMaxFailures = 32;
constexpr size_t kMaxServed = 32; // UUIDs served, registered or installed
constexpr size_t kNameMax = 31;
constexpr size_t kParams = 4;

// Room for the trusted application's copies of temporary references. An
// operation that needs more gets heap blocks (only the demo's largest
// buffers do), so that ordinary requests neither allocate nor make system
// calls, which the per-request tests count process-wide.
constexpr size_t kArenaSize = size_t{1} << 20;
constexpr size_t kArenaAlign = 16;

struct ContextSlot {
    bool live;
    uint32_t id;
    TEEC_Context *ctx;
    uint32_t open_sessions;
    char name[kNameMax + 1];
};

// Killed: its context was finalized while it was open. The slot is kept so
// that later calls on it are told apart from calls on unknown sessions.
enum class SessionState : uint8_t { Free, Open, Killed };

struct SessionSlot {
    SessionState state;
    bool dead; // the TA panicked while this session was open
    uint32_t id;
    TEEC_Session *session;
    ContextSlot *context; // NULL once killed
    const TeeSimTa *ta;
    void *ta_ctx;
};

// Released: the slot keeps the struct's address and id so that a later
// use is reported as a use after release; its room goes to new blocks first.
enum class BlockState : uint8_t { Free, Live, Released };

struct BlockSlot {
    BlockState state;
    bool allocated; // by the client (freed at release), else the caller's memory
    uint32_t id;
    TEEC_SharedMemory *shm;
    ContextSlot *context; // NULL once released
    void *buffer;
    size_t size;
    uint32_t flags;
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

// The copies made for one operation.
struct Copies {
    void *heap[kParams]; // blocks to free, NULL for room in the arena
    size_t arena_used;
};

ContextSlot g_contexts[kMaxContexts];
SessionSlot g_sessions[kMaxSessions];
BlockSlot g_blocks[kMaxBlocks];
uint32_t g_next_context_id = 1;
uint32_t g_next_session_id = 1;
uint32_t g_next_block_id = 1;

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

TeeSimRecord g_transcript[TEE_SIM_TRANSCRIPT_MAX];
size_t g_transcript_size = 0;
uint64_t g_calls_total = 0;
bool g_recording = true;

TeeSimBalance g_balance;

TeeSimClientMode g_client_mode = TEE_SIM_CLIENT_FIRST_GENERATION;
bool g_misuse_fatal = true;

alignas(kArenaAlign) unsigned char g_arena[kArenaSize];

// What comes back of an output whose reported size does not fit its buffer.
TeeSimCopyBack g_copy_back = TEE_SIM_COPY_BACK_WHAT_FITS;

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

BlockSlot *find_block(const TEEC_SharedMemory *shm, BlockState state) {
    if (shm == NULL) {
        return NULL;
    }
    const uint32_t magic = state == BlockState::Live ? kBlockMagic : kReleasedMagic;
    for (BlockSlot &slot : g_blocks) {
        if (slot.state == state && slot.shm == shm && shm->imp_id == slot.id && shm->imp_magic == magic) {
            return &slot;
        }
    }
    return NULL;
}

bool uuid_equal(const TEEC_UUID &a, const TEEC_UUID &b) {
    return a.timeLow == b.timeLow && a.timeMid == b.timeMid && a.timeHiAndVersion == b.timeHiAndVersion &&
           memcmp(a.clockSeqAndNode, b.clockSeqAndNode, sizeof a.clockSeqAndNode) == 0;
}

const TeeSimTa *ta_serving(const TEEC_UUID &uuid) {
    for (size_t i = 0; i < g_served_count; ++i) {
        if (uuid_equal(uuid, g_served[i].uuid)) {
            return g_served[i].ta;
        }
    }
    return NULL;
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
        if (slot.state == SessionState::Open) {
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

bool is_value(uint32_t type) { return type >= TEEC_VALUE_INPUT && type <= TEEC_VALUE_INOUT; }

bool is_temp(uint32_t type) { return type >= TEEC_MEMREF_TEMP_INPUT && type <= TEEC_MEMREF_TEMP_INOUT; }

bool is_registered(uint32_t type) {
    return type == TEEC_MEMREF_WHOLE ||
           (type >= TEEC_MEMREF_PARTIAL_INPUT && type <= TEEC_MEMREF_PARTIAL_INOUT);
}

// The directions a whole or partial reference needs of its block's flags.
uint32_t flags_needed(uint32_t type) {
    switch (type) {
    case TEEC_MEMREF_PARTIAL_INPUT:
        return TEEC_MEM_INPUT;
    case TEEC_MEMREF_PARTIAL_OUTPUT:
        return TEEC_MEM_OUTPUT;
    case TEEC_MEMREF_PARTIAL_INOUT:
        return TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    default:
        return 0; // whole: whatever the block has
    }
}

// The type the trusted application sees for a reference to a block: a
// memory reference of the block's direction, as the TEE hands it on.
uint32_t ta_type_of(uint32_t type, uint32_t block_flags) {
    const uint32_t flags = type == TEEC_MEMREF_WHOLE ? block_flags : flags_needed(type);
    if (flags == (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) {
        return TEEC_MEMREF_TEMP_INOUT;
    }
    return flags == TEEC_MEM_INPUT ? TEEC_MEMREF_TEMP_INPUT : TEEC_MEMREF_TEMP_OUTPUT;
}

// The operation exactly as the client handed it over.
void note_operation(TeeSimRecord &rec, const TEEC_Operation &op) {
    rec.has_operation = 1;
    rec.started = op.started;
    rec.param_types = op.paramTypes;
    for (unsigned i = 0; i < kParams; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op.paramTypes, i);
        if (is_value(type)) {
            rec.value[i] = op.params[i].value;
        } else if (is_temp(type)) {
            rec.buffer[i] = op.params[i].tmpref.buffer;
            rec.size_in[i] = op.params[i].tmpref.size;
        } else if (is_registered(type)) {
            const TEEC_RegisteredMemoryReference &m = op.params[i].memref;
            const BlockSlot *block = find_block(m.parent, BlockState::Live);
            if (block == NULL) {
                block = find_block(m.parent, BlockState::Released);
            }
            rec.shm_id[i] = block != NULL ? block->id : 0u;
            rec.size_in[i] = type == TEEC_MEMREF_WHOLE && block != NULL ? block->size : m.size;
            rec.offset[i] = type == TEEC_MEMREF_WHOLE ? 0u : m.offset;
            if (block != NULL && block->state == BlockState::Live) {
                rec.buffer[i] = static_cast<unsigned char *>(block->buffer) + rec.offset[i];
            }
        }
        rec.size_out[i] = rec.size_in[i];
    }
}

// Where in a parameter of this type a byte is that the command does not set.
const char *unset_part(uint32_t type) {
    if (type == TEEC_NONE) {
        return "type TEEC_NONE";
    }
    if (is_value(type)) {
        return "beyond a and b";
    }
    return is_registered(type) ? "beyond parent, size and offset" : "beyond buffer and size";
}

// Finds the first byte of the operation that its command does not set and
// that is not zero; writes the misuse into `text`. The fields the command
// sets are cleared in a copy and every byte of the copy is looked at, so
// padding and the client's own fields are covered whatever the layout.
bool stray_byte(const char *call, const TEEC_Operation &op, char *text, size_t room) {
    TEEC_Operation rest;
    memcpy(&rest, &op, sizeof rest);
    memset(&rest.started, 0, sizeof rest.started);
    memset(&rest.paramTypes, 0, sizeof rest.paramTypes);
    for (unsigned i = 0; i < kParams; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op.paramTypes, i);
        TEEC_Parameter &p = rest.params[i];
        if (is_value(type)) {
            memset(&p.value.a, 0, sizeof p.value.a);
            memset(&p.value.b, 0, sizeof p.value.b);
        } else if (is_temp(type)) {
            memset(&p.tmpref.buffer, 0, sizeof p.tmpref.buffer);
            memset(&p.tmpref.size, 0, sizeof p.tmpref.size);
        } else if (is_registered(type)) {
            p.memref.parent = NULL;
            memset(&p.memref.size, 0, sizeof p.memref.size);
            memset(&p.memref.offset, 0, sizeof p.memref.offset);
        } else if (type != TEEC_NONE) {
            // Refused as a parameter when the call is carried out.
            memset(&p, 0, sizeof p);
        }
    }
    // Compared as bytes: padding and the parameters' unused room are the
    // point of the check.
    unsigned char bytes[sizeof rest];
    memcpy(bytes, &rest, sizeof bytes);
    static const unsigned char kZeros[sizeof bytes] = {};
    if (memcmp(bytes, kZeros, sizeof bytes) == 0) {
        return false; // the usual case, without a walk byte by byte
    }
    for (size_t at = 0; at < sizeof bytes; ++at) {
        if (bytes[at] == 0u) {
            continue;
        }
        const size_t first = offsetof(TEEC_Operation, params);
        const size_t width = sizeof(TEEC_Parameter);
        char where[64];
        if (at >= first && at < first + kParams * width) {
            const size_t i = (at - first) / width;
            const uint32_t type = TEEC_PARAM_TYPE_GET(op.paramTypes, i);
            snprintf(where, sizeof where, "params[%zu], %s", i, unset_part(type));
        } else {
            snprintf(where, sizeof where, "padding or the client's own fields");
        }
        snprintf(text, room, "%s: byte %zu of the operation (%s) is 0x%02x; unset bytes must be zero", call,
                 at, where, bytes[at]);
        return true;
    }
    return false;
}

// Room for a copy of `size` bytes: in the arena while it lasts, else on the heap.
void *take_room(size_t size, unsigned param, Copies &copies) {
    if (size <= kArenaSize) {
        const size_t rounded = (size + kArenaAlign - 1u) & ~(kArenaAlign - 1u);
        if (rounded <= kArenaSize - copies.arena_used) {
            void *room = g_arena + copies.arena_used;
            copies.arena_used += rounded;
            return room;
        }
    }
    copies.heap[param] = malloc(size);
    return copies.heap[param];
}

void release(Copies &copies) {
    for (void *block : copies.heap) {
        free(block);
    }
    copies = Copies{};
}

// A whole or partial reference, checked against its block: an allocated
// block itself as the trusted application's memory, a registered one
// through a copy (the shadow OP-TEE's client keeps without
// TEE_GEN_CAP_REG_MEM), or a refusal (misuse for a block that is not live
// or not this context's).
TEEC_Result block_in(const TEEC_Parameter &p, uint32_t type, unsigned i, const ContextSlot &ctx,
                     TEEC_Parameter &ta_param, uint32_t *ta_type, Copies &copies, TeeSimRecord &rec) {
    char why[128];
    const TEEC_SharedMemory *parent = p.memref.parent;
    if (parent == NULL) {
        snprintf(why, sizeof why, "params[%u] is a reference to a NULL block", i);
        refuse(rec, why);
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    const BlockSlot *block = find_block(parent, BlockState::Live);
    if (block == NULL) {
        snprintf(why, sizeof why, "TEEC_InvokeCommand: params[%u] refers to a block that %s", i,
                 find_block(parent, BlockState::Released) != NULL ? "was released"
                                                                  : "is not allocated or registered");
        misuse(rec, why);
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    if (block->context != &ctx) {
        snprintf(why, sizeof why, "TEEC_InvokeCommand: params[%u] refers to a block of another context", i);
        misuse(rec, why);
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    const uint32_t needed = flags_needed(type);
    if ((block->flags & needed) != needed) {
        snprintf(why, sizeof why, "params[%u] has type 0x%x, a direction its block's flags 0x%x lack", i,
                 type, block->flags);
        refuse(rec, why);
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    size_t offset = 0;
    size_t size = block->size;
    if (type != TEEC_MEMREF_WHOLE) {
        offset = p.memref.offset;
        size = p.memref.size;
        if (offset > block->size || size > block->size - offset) {
            snprintf(why, sizeof why, "params[%u]: offset %zu + size %zu leaves its block of %zu bytes", i,
                     offset, size, block->size);
            refuse(rec, why);
            return TEEC_ERROR_BAD_PARAMETERS;
        }
    }
    unsigned char *memory = static_cast<unsigned char *>(block->buffer) + offset;
    if (!block->allocated && size != 0u) {
        void *shadow = take_room(size, i, copies);
        if (shadow == NULL) {
            refuse(rec, "no memory for a copy of a registered block");
            return TEEC_ERROR_OUT_OF_MEMORY;
        }
        memcpy(shadow, memory, size);
        memory = static_cast<unsigned char *>(shadow);
    }
    ta_param.tmpref.buffer = memory;
    ta_param.tmpref.size = size;
    *ta_type = ta_type_of(type, block->flags);
    return TEEC_SUCCESS;
}

// What the trusted application sees: values as given, temporary references
// as copies of the caller's bytes, outputs too (OP-TEE's client copies every
// temporary reference into the shared memory it hands on), references to
// blocks as the blocks themselves. Refused parameters answer BAD_PARAMETERS
// (origin API) before the trusted application is reached. *ta_types: the
// parameter types as the trusted application sees them.
TEEC_Result marshal_in(const TEEC_Operation *op, const ContextSlot &ctx, TEEC_Parameter ta_params[kParams],
                       uint32_t *ta_types, Copies &copies, TeeSimRecord &rec) {
    memset(ta_params, 0, kParams * sizeof(TEEC_Parameter));
    copies = Copies{};
    *ta_types = 0;
    if (op == NULL) {
        return TEEC_SUCCESS;
    }
    for (unsigned i = 0; i < kParams; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
        const TEEC_Parameter &p = op->params[i];
        if (type == TEEC_NONE) {
            continue;
        }
        if (is_value(type)) {
            ta_params[i].value = p.value;
            *ta_types |= type << (4u * i);
            continue;
        }
        if (is_registered(type)) {
            uint32_t ta_type = 0;
            const TEEC_Result res = block_in(p, type, i, ctx, ta_params[i], &ta_type, copies, rec);
            if (res != TEEC_SUCCESS) {
                return res;
            }
            *ta_types |= ta_type << (4u * i);
            continue;
        }
        char why[96];
        if (!is_temp(type)) {
            snprintf(why, sizeof why, "params[%u] has type 0x%x, which is no parameter type", i, type);
            refuse(rec, why);
            return TEEC_ERROR_BAD_PARAMETERS;
        }
        *ta_types |= type << (4u * i);
        const size_t size = p.tmpref.size;
        if (p.tmpref.buffer == NULL) {
            if (size != 0u) {
                snprintf(why, sizeof why, "params[%u] is a NULL buffer of %zu bytes", i, size);
                refuse(rec, why);
                return TEEC_ERROR_BAD_PARAMETERS;
            }
            continue; // passed on as it is
        }
        void *copy = take_room(size, i, copies);
        if (copy == NULL) {
            refuse(rec, "no memory for a copy of a temporary reference");
            return TEEC_ERROR_OUT_OF_MEMORY;
        }
        memcpy(copy, p.tmpref.buffer, size);
        ta_params[i].tmpref.buffer = copy;
        ta_params[i].tmpref.size = size;
    }
    return TEEC_SUCCESS;
}

// Hands back what the TA may have changed: output values, and of each
// output reference the size it reported and that many bytes, at most the
// buffer, whatever the result (a TA answering SHORT_BUFFER gives the size
// it needs). The result stays the TA's: a real client does not check the
// size. Under TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG a size that does not
// fit brings back no bytes.
// A reference to a block after the trusted application: it wrote an
// allocated block itself; of a registered one's copy only a reported size
// that fits brings bytes back, as OP-TEE's client does with its shadow.
// The size it reports comes back either way, for an output.
void block_out(TEEC_Parameter &p, uint32_t type, const TEEC_Parameter &ta_param) {
    const BlockSlot *block = find_block(p.memref.parent, BlockState::Live);
    const bool whole = type == TEEC_MEMREF_WHOLE;
    if (block == NULL || (whole && (block->flags & TEEC_MEM_OUTPUT) == 0u)) {
        return;
    }
    const size_t offset = whole ? 0u : p.memref.offset;
    const size_t room = whole ? block->size : p.memref.size;
    const size_t reported = ta_param.tmpref.size;
    if (!block->allocated && reported != 0u && reported <= room) {
        memcpy(static_cast<unsigned char *>(block->buffer) + offset, ta_param.tmpref.buffer, reported);
    }
    p.memref.size = reported;
}

void marshal_out(TEEC_Operation *op, const TEEC_Parameter ta_params[kParams], TeeSimRecord &rec) {
    if (op == NULL) {
        return;
    }
    for (unsigned i = 0; i < kParams; ++i) {
        const uint32_t type = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
        TEEC_Parameter &p = op->params[i];
        if (type == TEEC_VALUE_OUTPUT || type == TEEC_VALUE_INOUT) {
            p.value = ta_params[i].value;
        } else if (type == TEEC_MEMREF_PARTIAL_OUTPUT || type == TEEC_MEMREF_PARTIAL_INOUT ||
                   type == TEEC_MEMREF_WHOLE) {
            block_out(p, type, ta_params[i]);
            rec.size_out[i] = p.memref.size;
        } else if (type == TEEC_MEMREF_TEMP_OUTPUT || type == TEEC_MEMREF_TEMP_INOUT) {
            const size_t reported = ta_params[i].tmpref.size;
            size_t back = reported;
            if (reported > p.tmpref.size) {
                back = g_copy_back == TEE_SIM_COPY_BACK_WHAT_FITS ? p.tmpref.size : 0u;
            }
            if (back != 0u && p.tmpref.buffer != NULL) {
                memcpy(p.tmpref.buffer, ta_params[i].tmpref.buffer, back);
            }
            p.tmpref.size = reported;
            rec.size_out[i] = reported;
        }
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
    if (SessionSlot *old = find_session(session, SessionState::Killed)) {
        *old = SessionSlot{};
    }
    SessionSlot *killed = NULL;
    for (SessionSlot &slot : g_sessions) {
        if (slot.state == SessionState::Free) {
            return &slot;
        }
        if (slot.state == SessionState::Killed && killed == NULL) {
            killed = &slot;
        }
    }
    return killed;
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

// Host runs of the demo and the tools choose the client and arm failures
// without code:
//   TEE_SIM_CLIENT=first-generation|upstream
//   TEE_SIM_FAIL=CALL:RESULT[:ORIGIN][,...]   CALL is init, open, invoke,
//                                            alloc or register; every
//                                            such call fails
// A setting the stand-in does not understand stops the program: a typo
// must not pass for a working client.
[[noreturn]] void bad_setting(const char *name, const char *value) {
    fprintf(stderr, "tee_sim: cannot read %s=%s\n", name, value);
    exit(2);
}

void arm_failure_from(const char *item, size_t len, const char *whole) {
    tee_sim_shared::FailItem f;
    if (!tee_sim_shared::readFailItem(item, len, &f)) {
        bad_setting("TEE_SIM_FAIL", whole);
    }
    const TeeSimCall call = static_cast<TeeSimCall>(f.call);
    const int armed = f.error != 0 ? tee_sim_fail_errno(call, TEE_SIM_ANY_COMMAND, 0, f.error)
                                   : tee_sim_fail_origin(call, TEE_SIM_ANY_COMMAND, 0, f.result, f.origin);
    if (armed != 0) {
        bad_setting("TEE_SIM_FAIL", whole);
    }
}

// The trusted applications this client was built with (file names, ':'
// between them), loaded from the client's own folder: their libraries
// register themselves (tee_sim_ta.h). One that a program links is loaded
// already and only counted again.
#ifndef TEE_SIM_TA_LIBRARIES
#define TEE_SIM_TA_LIBRARIES ""
#endif

__attribute__((constructor)) void load_trusted_applications() {
    Dl_info self;
    memset(&self, 0, sizeof self);
    size_t folder = 0;
    if (dladdr(reinterpret_cast<void *>(&load_trusted_applications), &self) != 0 && self.dli_fname != NULL) {
        const char *slash = strrchr(self.dli_fname, '/');
        folder = slash != NULL ? static_cast<size_t>(slash - self.dli_fname) + 1u : 0u;
    }
    for (const char *name = TEE_SIM_TA_LIBRARIES; *name != '\0';) {
        const size_t len = strcspn(name, ":");
        char path[4096];
        if (len != 0u && folder + len < sizeof path) {
            if (folder != 0u) {
                memcpy(path, self.dli_fname, folder);
            }
            memcpy(path + folder, name, len);
            path[folder + len] = '\0';
            // Kept loaded for the life of the process, as an installed TA is.
            if (dlopen(path, RTLD_NOW | RTLD_GLOBAL) == NULL) {
                fprintf(stderr, "tee_sim: cannot load the trusted application %s: %s\n", path, dlerror());
            }
        }
        name += len;
        if (*name == ':') {
            ++name;
        }
    }
}

// Opens wait here while tee_sim_block_opens (or TEE_SIM_BLOCK_OPEN=1) says so.
tee_sim_shared::OpenGate g_open_gate;

__attribute__((constructor)) void configure_from_environment() {
    const char *block = getenv("TEE_SIM_BLOCK_OPEN");
    if (block != NULL && *block != '\0') {
        if (strcmp(block, "1") == 0) {
            g_open_gate.Shut(true);
        } else if (strcmp(block, "0") != 0) {
            bad_setting("TEE_SIM_BLOCK_OPEN", block);
        }
    }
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
    rec.result = res;
    finish(rec);
    return res;
}

} // extern "C"

namespace {

// The block is gone: its memory freed if the client made it, the caller's
// struct marked so that a later use is seen as a use after release.
void drop_block(BlockSlot &slot) {
    if (slot.allocated) {
        memset(slot.buffer, kFreshBlockByte, slot.size);
        free(slot.buffer);
        slot.shm->buffer = NULL;
    }
    slot.shm->imp_magic = kReleasedMagic;
    slot.state = BlockState::Released;
    slot.context = NULL;
    slot.buffer = NULL;
    ++g_balance.blocks_released;
}

BlockSlot *free_block_slot(const TEEC_SharedMemory *shm) {
    // The same struct made a block again: its old released slot goes.
    if (BlockSlot *old = find_block(shm, BlockState::Released)) {
        *old = BlockSlot{};
    }
    BlockSlot *released = NULL;
    for (BlockSlot &slot : g_blocks) {
        if (slot.state == BlockState::Free) {
            return &slot;
        }
        if (slot.state == BlockState::Released && released == NULL) {
            released = &slot;
        }
    }
    return released;
}

// What TEEC_AllocateSharedMemory or TEEC_RegisterSharedMemory refuses, by
// OP-TEE's client rules (flags TEEC_MEM_INPUT and TEEC_MEM_OUTPUT only),
// or misuse; TEEC_SUCCESS when the block may be made.
TEEC_Result block_refusal(bool allocate, const ContextSlot *ctx, const TEEC_SharedMemory *shm,
                          TeeSimRecord &rec) {
    const char *name = allocate ? "TEEC_AllocateSharedMemory" : "TEEC_RegisterSharedMemory";
    char why[112];
    TEEC_Result res = TEEC_SUCCESS;
    if (ctx == NULL) {
        snprintf(why, sizeof why, "%s on a context that is not initialised", name);
        misuse(rec, why);
        res = TEEC_ERROR_BAD_STATE;
    } else if (shm == NULL) {
        snprintf(why, sizeof why, "%s with a NULL block", name);
        refuse(rec, why);
        res = TEEC_ERROR_BAD_PARAMETERS;
    } else if (find_block(shm, BlockState::Live) != NULL) {
        // Making a block over a live one would lose it.
        snprintf(why, sizeof why, "%s on a block that is already live", name);
        misuse(rec, why);
        res = TEEC_ERROR_BAD_STATE;
    } else if (shm->flags == 0u || (shm->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) != 0u) {
        snprintf(why, sizeof why, "%s with flags 0x%x: only TEEC_MEM_INPUT and TEEC_MEM_OUTPUT", name,
                 shm->flags);
        refuse(rec, why);
        res = TEEC_ERROR_BAD_PARAMETERS;
    } else if (!allocate && shm->buffer == NULL) {
        snprintf(why, sizeof why, "%s with a NULL buffer", name);
        refuse(rec, why);
        res = TEEC_ERROR_BAD_PARAMETERS;
    } else if (shm->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE) {
        snprintf(why, sizeof why, "%s of %zu bytes, beyond TEEC_CONFIG_SHAREDMEM_MAX_SIZE", name, shm->size);
        refuse(rec, why);
        res = TEEC_ERROR_OUT_OF_MEMORY;
    }
    return res;
}

// TEEC_AllocateSharedMemory and TEEC_RegisterSharedMemory; an allocation
// of 0 bytes still makes a block (of 8, as OP-TEE's does).
TEEC_Result make_block(TeeSimCall call, TEEC_Context *context, TEEC_SharedMemory *shm) {
    const bool allocate = call == TEE_SIM_ALLOCATE_SHARED_MEMORY;
    TeeSimRecord rec = new_record(call);
    ContextSlot *ctx = find_context(context);
    if (shm != NULL) {
        rec.block_size = shm->size;
        rec.block_flags = shm->flags;
    }
    if (ctx != NULL) {
        note_context(rec, *ctx);
    }
    BlockSlot *slot = NULL;
    TEEC_Result res = block_refusal(allocate, ctx, shm, rec);
    if (res == TEEC_SUCCESS && shm != NULL && !injected(call, 0, &res)) {
        slot = free_block_slot(shm);
        void *buffer = shm->buffer;
        if (slot != NULL && allocate) {
            const size_t size = shm->size != 0u ? shm->size : 8u;
            buffer = malloc(size);
            if (buffer != NULL) {
                memset(buffer, kFreshBlockByte, size);
            }
        }
        if (slot == NULL || buffer == NULL) {
            res = TEEC_ERROR_OUT_OF_MEMORY;
        } else {
            *slot = BlockSlot{};
            slot->state = BlockState::Live;
            slot->allocated = allocate;
            slot->id = take_id(g_next_block_id);
            slot->shm = shm;
            slot->context = ctx;
            slot->buffer = buffer;
            slot->size = shm->size != 0u || !allocate ? shm->size : 8u;
            slot->flags = shm->flags;
            shm->buffer = buffer;
            shm->imp_id = slot->id;
            shm->imp_magic = kBlockMagic;
            rec.block_id = slot->id;
            ++g_balance.blocks_made;
        }
    }
    rec.result = res;
    finish(rec);
    return res;
}

// Finalizing a context releases its blocks, as closing the client's device
// does; the caller's structs stay released.
void drop_blocks(const ContextSlot &ctx) {
    for (BlockSlot &slot : g_blocks) {
        if (slot.state == BlockState::Live && slot.context == &ctx) {
            drop_block(slot);
        }
    }
}

uint32_t live_blocks_of(const ContextSlot &ctx) {
    uint32_t n = 0;
    for (const BlockSlot &slot : g_blocks) {
        n += slot.state == BlockState::Live && slot.context == &ctx ? 1u : 0u;
    }
    return n;
}

} // namespace

extern "C" {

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
    if (returnOrigin != NULL) {
        *returnOrigin = origin;
        rec.origin = origin;
    }
    rec.result = res;
    finish(rec);
    return res;
}

TEEC_EXPORT TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    return make_block(TEE_SIM_REGISTER_SHARED_MEMORY, context, sharedMem);
}

TEEC_EXPORT TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    return make_block(TEE_SIM_ALLOCATE_SHARED_MEMORY, context, sharedMem);
}

TEEC_EXPORT void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem) {
    TeeSimRecord rec = new_record(TEE_SIM_RELEASE_SHARED_MEMORY);
    BlockSlot *slot = find_block(sharedMem, BlockState::Live);
    if (slot == NULL) {
        misuse(rec, find_block(sharedMem, BlockState::Released) != NULL
                        ? "TEEC_ReleaseSharedMemory on a block that was released already"
                        : "TEEC_ReleaseSharedMemory on a block that is not allocated or registered");
        rec.result = TEEC_ERROR_BAD_STATE;
        finish(rec);
        return;
    }
    rec.block_id = slot->id;
    note_context(rec, *slot->context);
    drop_block(*slot);
    finish(rec);
}

TEEC_EXPORT void TEEC_RequestCancellation(TEEC_Operation *operation) {
    // Every operation runs to completion inside the call that started it,
    // so there is never one in flight to cancel.
    (void)operation;
}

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

TEEC_EXPORT void tee_sim_set_misuse_fatal(int on) { g_misuse_fatal = on != 0; }

TEEC_EXPORT void tee_sim_panic(void) { panic_all_sessions(); }

TEEC_EXPORT void tee_sim_set_copy_back(TeeSimCopyBack rule) { g_copy_back = rule; }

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
