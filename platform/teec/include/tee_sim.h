/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Control interface of the host TEE client stand-in (host builds only).
 *
 * Tests and the demo use it to inject failures, make the trusted
 * application panic, and read back what crossed the client API.
 *
 * The stand-in is at least as strict as a real client. Misuse stops the
 * program at once: it prints "tee_sim: misuse: " and what was wrong to
 * standard error and aborts. Misuse is a call on a context or session that
 * is not open (invoke, close, open on a context, a second finalize), a
 * finalize with sessions still open, an initialise or open over a live
 * context or session, and an operation with a nonzero byte that the
 * command does not set (a parameter of type TEEC_NONE, a value parameter
 * beyond a and b, a temporary reference beyond buffer and size, padding,
 * the client's own fields). tee_sim_set_misuse_fatal(0) turns the stop off
 * for tests of the stand-in itself: the call is then refused, recorded and
 * counted as described at each case.
 *
 * Temporary memory references go through a copy, as OP-TEE's client does
 * when it cannot register the caller's buffer: the trusted application
 * works on its own copy of the caller's bytes, for outputs too, and of an
 * output the size it reports comes back with that many bytes, never more
 * than the buffer holds. A reported size larger than the buffer leaves the
 * result as the trusted application gave it (TEEC_SUCCESS stays a
 * success, as with OP-TEE's client 3.19 and 4.10) and hands the larger
 * size back with the whole buffer copied back; tee_sim_set_copy_back makes
 * it copy nothing back then, as older clients did. A NULL buffer with a
 * nonzero size is refused with TEEC_ERROR_BAD_PARAMETERS, origin
 * TEEC_ORIGIN_API, before the trusted application sees it.
 *
 * Shared memory follows OP-TEE's client rules. TEEC_AllocateSharedMemory
 * and TEEC_RegisterSharedMemory take flags TEEC_MEM_INPUT, TEEC_MEM_OUTPUT
 * or both, nothing else (else TEEC_ERROR_BAD_PARAMETERS); a registration
 * needs a buffer. An allocated block starts filled with 0xA5, not zeros,
 * and its buffer is set to NULL when it is released. The trusted
 * application works on an allocated block itself: what it writes is there
 * whatever size it reports. A registered block goes through a copy, as
 * OP-TEE's client keeps a shadow of it without TEE_GEN_CAP_REG_MEM: the
 * copy starts with the block's bytes, and of an output only a reported
 * size that fits the reference brings bytes back (none otherwise). A
 * whole or partial reference (TEEC_MEMREF_WHOLE,
 * TEEC_MEMREF_PARTIAL_*) needs a parent whose flags hold its direction and
 * an offset plus size inside the block, else the operation is refused with
 * TEEC_ERROR_BAD_PARAMETERS, origin TEEC_ORIGIN_API; the trusted
 * application sees it as a memory reference of that direction
 * (TEEC_MEMREF_TEMP_INPUT, _OUTPUT or _INOUT in its parameter types).
 * Misuse of shared memory: allocating or registering over a live block, a
 * block of a context that is not initialised, a reference to a block that
 * was released or is unknown, or that belongs to another context than the
 * session's, a release of a block that is not live, and finalizing a
 * context that still has a block (the blocks are released all the same).
 * Cancellation does nothing, since every operation has ended when its call
 * returns.
 */
#ifndef TEE_SIM_H
#define TEE_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the C linkage block, since a board-style header may have no guards
 * of its own; in angle brackets, so that the header of the chosen variant
 * (VARNOK_SIM_HEADER, earlier on the include path) wins over the standard
 * one beside this file. */
#include <tee_client_api.h>

typedef enum TeeSimCall {
    TEE_SIM_INITIALIZE_CONTEXT = 1,
    TEE_SIM_FINALIZE_CONTEXT = 2,
    TEE_SIM_OPEN_SESSION = 3,
    TEE_SIM_CLOSE_SESSION = 4,
    TEE_SIM_INVOKE_COMMAND = 5,
    TEE_SIM_ALLOCATE_SHARED_MEMORY = 6,
    TEE_SIM_REGISTER_SHARED_MEMORY = 7,
    TEE_SIM_RELEASE_SHARED_MEMORY = 8
} TeeSimCall;

/* For tee_sim_fail: match any command of TEE_SIM_INVOKE_COMMAND. */
#define TEE_SIM_ANY_COMMAND 0xFFFFFFFFu

/* One call that crossed the client API, as the client made it. */
typedef struct TeeSimRecord {
    TeeSimCall call;
    TEEC_Result result;  /* TEEC_SUCCESS for void calls that were used correctly */
    uint32_t origin;     /* what was stored in returnOrigin, 0 if none */
    char name[32];       /* context name given to TEEC_InitializeContext ("" for NULL) */
    uint32_t context_id; /* stand-in's id of the context involved, 0 if none */
    uint32_t session_id; /* stand-in's id of the session involved, 0 if none */
    TEEC_UUID uuid;      /* open: destination */
    uint32_t login;      /* open: connection method */
    uint32_t command;    /* invoke: command id */
    uint32_t started;    /* invoke: operation->started as given */
    uint32_t param_types;
    TEEC_Value value[4];   /* value parameters as given */
    const void *buffer[4]; /* temporary memory references as given; whole and partial ones: the
                              block's buffer plus the offset */
    size_t size_in[4];     /* their sizes as given */
    size_t size_out[4];    /* their sizes on return */
    uint32_t shm_id[4];    /* whole and partial references: the stand-in's id of the parent, else 0 */
    size_t offset[4];      /* partial references: the offset as given */
    uint32_t block_id;     /* alloc, register, release: the stand-in's id of the block, 0 if none */
    size_t block_size;     /* alloc, register: the size asked for */
    uint32_t block_flags;  /* alloc, register: the flags asked for */
    uint8_t has_operation; /* operation pointer was not NULL */
    uint8_t misuse;        /* the call was misuse (see above); problem says which */
    uint8_t name_null;     /* init: the name was NULL (name is then "") */
    char problem[128];     /* why the call was misuse or refused by the client, "" if it was not */
} TeeSimRecord;

typedef struct TeeSimBalance {
    uint32_t contexts_opened;
    uint32_t contexts_closed;
    uint32_t sessions_opened;
    uint32_t sessions_closed;
    uint32_t misuses;         /* calls that were misuse (see above) */
    uint32_t sessions_killed; /* open sessions ended by finalizing their context */
    uint32_t blocks_made;     /* shared memory allocated or registered */
    uint32_t blocks_released; /* released, or dropped by finalizing their context */
    uint64_t invokes;         /* TEEC_InvokeCommand calls */
} TeeSimBalance;

/*
 * Fail a call with `result` instead of carrying it out. `nth` counts the
 * matching calls from now on: 1 fails the next one, 2 the one after it,
 * 0 fails every matching call until tee_sim_clear_failures(). `command`
 * only matters for TEE_SIM_INVOKE_COMMAND (TEE_SIM_ANY_COMMAND matches all).
 * Failing an invoke with TEEC_ERROR_TARGET_DEAD panics the trusted
 * application (see tee_sim_panic). A failed allocation or registration
 * (TEE_SIM_ALLOCATE_SHARED_MEMORY, TEE_SIM_REGISTER_SHARED_MEMORY) makes
 * no block. Void calls cannot be failed. Over a real client (the driver
 * stand-in plays these controls), a failed allocation or registration is
 * the next shared-memory ioctl refused with ENOMEM, which the client
 * answers TEEC_ERROR_OUT_OF_MEMORY; nth 0 cannot be played there (every
 * temporary reference would fail too) and returns -1.
 * Returns 0, or -1 when the table of armed failures is full.
 */
int tee_sim_fail(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result);
/* The same, with the return origin the failed call reports (0: the one the
 * stand-in would give: COMMS for TEEC_ERROR_COMMUNICATION, else TEE for an
 * open and TRUSTED_APP for an invoke). */
int tee_sim_fail_origin(TeeSimCall call, uint32_t command, uint32_t nth, TEEC_Result result, uint32_t origin);
/*
 * The kernel refuses the call's ioctl with errno `error` (for
 * TEE_SIM_INITIALIZE_CONTEXT: the open of the device, e.g. ENOENT when no
 * driver is loaded, EACCES when its node is not this user's). Over a real
 * client the driver stand-in refuses it, and the client makes of it what
 * OP-TEE's client does; the stand-in client answers the same: an
 * initialisation TEEC_ERROR_ITEM_NOT_FOUND, a session open or command
 * TEEC_ERROR_BAD_PARAMETERS for EINVAL, TEEC_ERROR_OUT_OF_MEMORY for ENOMEM
 * and TEEC_ERROR_GENERIC for any other, origin TEEC_ORIGIN_COMMS; an
 * allocation or registration only ENOMEM, TEEC_ERROR_OUT_OF_MEMORY.
 * TEE_SIM_FAIL=CALL:ENAME (ENOENT, EACCES, EINVAL, ENOMEM, EIO, ...) arms
 * it for every such call. Returns 0, or -1 as tee_sim_fail.
 */
int tee_sim_fail_errno(TeeSimCall call, uint32_t command, uint32_t nth, int error);
void tee_sim_clear_failures(void);

/*
 * Which TEE client the stand-in behaves as. First generation (the default)
 * accepts any context name, as the clients that opened a device by name
 * did. Upstream (2.0 and later) knows only NULL and "optee-tz" and answers
 * any other name with TEEC_ERROR_ITEM_NOT_FOUND. The environment variable
 * TEE_SIM_CLIENT=first-generation|upstream sets it when the stand-in loads;
 * TEE_SIM_FAIL=CALL:RESULT[:ORIGIN][,...] (CALL init, open, invoke, alloc
 * or register; RESULT may be an errno's name, see tee_sim_fail_errno) arms
 * failures of every such call. Over a real client the driver stand-in
 * reads TEE_SIM_FAIL and TEE_SIM_BLOCK_OPEN in the same words.
 */
typedef enum TeeSimClientMode {
    TEE_SIM_CLIENT_FIRST_GENERATION = 0,
    TEE_SIM_CLIENT_UPSTREAM = 1
} TeeSimClientMode;
void tee_sim_set_client_mode(TeeSimClientMode mode);
TeeSimClientMode tee_sim_client_mode(void);

/* 1 (the default): misuse aborts the program. 0: misuse is refused,
 * recorded and counted, and the program goes on; only for tests of the
 * stand-in itself. */
void tee_sim_set_misuse_fatal(int on);

/* The trusted application panics: every session open now answers
 * TEEC_ERROR_TARGET_DEAD (origin TEE) until it is closed; sessions opened
 * afterwards work again. */
void tee_sim_panic(void);

/* Opens block as a real one does without tee-supplicant (1) or answer
 * again (0; the default): a well-formed TEEC_OpenSession then waits, with
 * every catchable signal held back until it returns (only SIGKILL ends
 * it), until another thread calls tee_sim_block_opens(0); it then goes on
 * as usual. TEE_SIM_BLOCK_OPEN=1 in the environment sets it when the
 * stand-in loads. tee_sim_opens_waiting() counts the opens waiting now. */
void tee_sim_block_opens(int on);
uint32_t tee_sim_opens_waiting(void);

/* Serve another UUID with the first trusted application that registered
 * (tee_sim_ta.h; here the simulated SVP one); by default only the UUIDs
 * the registered ones serve are installed. Opening any other UUID answers
 * TEEC_ERROR_ITEM_NOT_FOUND. Returns 0, or -1 when full or when no
 * trusted application registered. */
int tee_sim_install_ta(const TEEC_UUID *uuid);

/*
 * What comes back of an output reference whose reported size is larger
 * than its buffer: with TEE_SIM_COPY_BACK_WHAT_FITS (the default) the
 * whole buffer, as OP-TEE's client 3.19 and 4.10 do; with
 * TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG nothing, so the buffer keeps
 * what the caller left in it, as client 3.10 did. Either way the larger
 * size comes back, and a size that fits brings back that many bytes.
 */
typedef enum TeeSimCopyBack {
    TEE_SIM_COPY_BACK_WHAT_FITS = 0,
    TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG = 1
} TeeSimCopyBack;
void tee_sim_set_copy_back(TeeSimCopyBack rule);

/* Transcript of calls, oldest first. At most TEE_SIM_TRANSCRIPT_MAX are
 * kept; later calls are counted but not kept. */
#define TEE_SIM_TRANSCRIPT_MAX 4096u
size_t tee_sim_transcript_size(void);
const TeeSimRecord *tee_sim_transcript(size_t index);
uint64_t tee_sim_calls_total(void);
void tee_sim_clear_transcript(void);
/* Off: calls are still counted and balanced, but not kept (soak runs). */
void tee_sim_set_recording(int on);

void tee_sim_balance(TeeSimBalance *out);
/* Number of contexts and sessions open right now (killed sessions are not),
 * and of shared-memory blocks live now. */
uint32_t tee_sim_open_contexts(void);
uint32_t tee_sim_open_sessions(void);
uint32_t tee_sim_live_blocks(void);

const char *tee_sim_result_name(TEEC_Result result);

#ifdef __cplusplus
}
#endif

#endif /* TEE_SIM_H */
