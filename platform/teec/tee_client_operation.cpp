// SPDX-License-Identifier: BSD-2-Clause
// The stand-in TEE client's operations: what it checks of an operation
// and its parameters, and the copies the trusted application works on.
#include "tee_client_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace tee_sim_client;

namespace {

alignas(kArenaAlign) unsigned char g_arena[kArenaSize];

// What comes back of an output whose reported size does not fit its buffer.
TeeSimCopyBack g_copy_back = TEE_SIM_COPY_BACK_WHAT_FITS;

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

} // namespace

namespace tee_sim_client {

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

void release(Copies &copies) {
    for (void *block : copies.heap) {
        free(block);
    }
    copies = Copies{};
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

} // namespace tee_sim_client

extern "C" {

TEEC_EXPORT void tee_sim_set_copy_back(TeeSimCopyBack rule) { g_copy_back = rule; }

} // extern "C"
