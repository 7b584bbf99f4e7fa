// SPDX-License-Identifier: BSD-2-Clause
// The stand-in TEE client's shared memory: the blocks it allocates or
// registers, checked as OP-TEE's client checks them, and their release.
#include "tee_client_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace tee_sim_client;

namespace {

BlockSlot g_blocks[kMaxBlocks];
uint32_t g_next_block_id = 1;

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
    return freeSlot(g_blocks, find_block(shm, BlockState::Released), BlockState::Released);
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
    return finishWith(rec, res);
}

} // namespace

namespace tee_sim_client {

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

} // namespace tee_sim_client

extern "C" {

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

} // extern "C"
