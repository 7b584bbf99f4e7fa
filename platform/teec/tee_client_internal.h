// SPDX-License-Identifier: BSD-2-Clause
// What the units of the stand-in TEE client share: the tables of contexts,
// sessions and blocks, and the functions one unit calls in another.
// Internal to the client (not installed).
#ifndef VARNOK_TEE_CLIENT_INTERNAL_H
#define VARNOK_TEE_CLIENT_INTERNAL_H

#include "tee_sim.h"
#include "tee_sim_shared.h"
#include "tee_sim_ta.h"

#include <stddef.h>
#include <stdint.h>

#define TEEC_EXPORT __attribute__((visibility("default")))

namespace tee_sim_client {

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

// The copies made for one operation.
struct Copies {
    void *heap[kParams]; // blocks to free, NULL for room in the arena
    size_t arena_used;
};

// A slot for a new session or block: the struct's own kept slot (`old`, a
// killed session or a released block) is cleared, then the first free slot
// is taken, else the first slot kept in state `kept`, whose handle is then
// no longer told apart from an unknown one.
template <typename Slot, size_t N, typename State> Slot *freeSlot(Slot (&table)[N], Slot *old, State kept) {
    if (old != nullptr) {
        *old = Slot{};
    }
    Slot *first = nullptr;
    for (Slot &slot : table) {
        if (slot.state == State::Free) {
            return &slot;
        }
        if (slot.state == kept && first == nullptr) {
            first = &slot;
        }
    }
    return first;
}

extern TeeSimBalance g_balance;
extern TeeSimClientMode g_client_mode;
extern tee_sim_shared::OpenGate g_open_gate;

// Contexts and sessions (tee_client.cpp).
uint32_t take_id(uint32_t &next);
ContextSlot *find_context(const TEEC_Context *ctx);
void panic_all_sessions();

// Operations and their parameters (tee_client_operation.cpp).
void note_operation(TeeSimRecord &rec, const TEEC_Operation &op);
bool stray_byte(const char *call, const TEEC_Operation &op, char *text, size_t room);
void release(Copies &copies);
TEEC_Result marshal_in(const TEEC_Operation *op, const ContextSlot &ctx, TEEC_Parameter ta_params[kParams],
                       uint32_t *ta_types, Copies &copies, TeeSimRecord &rec);
void marshal_out(TEEC_Operation *op, const TEEC_Parameter ta_params[kParams], TeeSimRecord &rec);

// Shared memory (tee_client_shm.cpp).
BlockSlot *find_block(const TEEC_SharedMemory *shm, BlockState state);
void drop_blocks(const ContextSlot &ctx);
uint32_t live_blocks_of(const ContextSlot &ctx);

// Controls: failures and the trusted applications served (tee_client_controls.cpp).
const TeeSimTa *ta_serving(const TEEC_UUID &uuid);
bool injected(TeeSimCall call, uint32_t command, TEEC_Result *result, uint32_t *origin = NULL);

// The transcript, the balance, refusals and misuse (tee_client_transcript.cpp).
TeeSimRecord new_record(TeeSimCall call);
void note_context(TeeSimRecord &rec, const ContextSlot &ctx);
void note_session(TeeSimRecord &rec, const SessionSlot &s);
void finish(const TeeSimRecord &rec);
TEEC_Result finishWith(TeeSimRecord &rec, TEEC_Result result);
void refuse(TeeSimRecord &rec, const char *why);
void misuse(TeeSimRecord &rec, const char *what);

} // namespace tee_sim_client

#endif
