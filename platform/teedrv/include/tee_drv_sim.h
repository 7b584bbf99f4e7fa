/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Stand-in for the Linux TEE driver, below a real TEE client (OP-TEE's
 * libteec, e.g. Debian's 3.19), and its control interface.
 *
 * What it is: libteedrv.so (CMake target teedrv), a shared library meant
 * for LD_PRELOAD. It interposes open, open64, openat, openat64, close,
 * ioctl, mmap, mmap64 and munmap, and plays /dev/tee0 (a client's device)
 * and /dev/teepriv0 (tee-supplicant's); /dev/teeN and /dev/teeprivN for
 * other N do not exist (ENOENT). Every other path and descriptor goes to
 * the C library untouched. Under qemu-user give the preload to the
 * emulated program, never to the emulator itself:
 *   qemu-aarch64 -L / -E LD_PRELOAD=/path/libteedrv.so \
 *       -E LD_LIBRARY_PATH=/path program
 * It loads the simulated trusted applications it was built with
 * (libsvp_ta_sim.so) from its own folder when it is loaded, and they
 * register themselves (tee_sim_ta.h, the same plug as the stand-in
 * client's): each session open and command goes to them.
 *
 * The ioctls, as linux/tee.h defines them: TEE_IOC_VERSION,
 * TEE_IOC_SHM_ALLOC (the descriptor returned is a memfd: mmap it at
 * offset 0, at most the size allocated rounded up to pages),
 * TEE_IOC_SHM_REGISTER (the caller's memory itself; its descriptor cannot
 * be mapped), TEE_IOC_OPEN_SESSION, TEE_IOC_INVOKE, TEE_IOC_CLOSE_SESSION
 * and TEE_IOC_CANCEL. It checks what the kernel checks and answers with
 * the kernel's errors: EFAULT for an argument that cannot be read; EINVAL
 * for a buffer descriptor whose length is below the argument or above
 * TEE_MAX_ARG_SIZE or does not match num_params, nonzero shared-memory
 * flags, a parameter attribute outside TEE_IOCTL_PARAM_ATTR_MASK or of an
 * unknown type, a memory reference naming a shared-memory id that is not
 * this context's or whose offset plus size overflows or leaves the object,
 * a NULL reference (TEE_MEMREF_NULL) without TEE_GEN_CAP_MEMREF_NULL, a
 * registration without TEE_GEN_CAP_REG_MEM, a session that is not open in
 * this context, an unknown request; EPERM for a kernel-reserved login;
 * EBUSY for a second open of /dev/teepriv0. The trusted application's
 * answer comes back in ret and ret_origin (TEEC_ORIGIN_TRUSTED_APP; an
 * unknown UUID answers TEEC_ERROR_ITEM_NOT_FOUND, origin TEEC_ORIGIN_TEE),
 * with the output sizes it reports, larger than the buffer or not, as
 * OP-TEE OS passes them on.
 *
 * Capabilities: TEE_GEN_CAP_GP always; TEE_GEN_CAP_REG_MEM and
 * TEE_GEN_CAP_MEMREF_NULL from the environment variable VARNOK_TEEDRV_CAPS
 * read when the library loads: "reg" and "null" separated by "," or "+"
 * (qemu-user's -E cuts its argument at commas: write reg+null there), or
 * "none" for neither (default reg,null). A client registers
 * the caller's buffers with REG_MEM and allocates shared memory and copies
 * without it.
 *
 * The stand-in client's settings are read in its words when the library
 * loads (tee_sim.h): TEE_SIM_FAIL=CALL:RESULT[:ORIGIN] or CALL:ENAME (init:
 * the open of /dev/tee0 refused, ENOENT unless an errno is named; open and
 * invoke: the TEE's answer, or the ioctl refused with the errno named) and
 * TEE_SIM_BLOCK_OPEN=1; a setting it cannot read stops the program.
 *
 * Closing a context's descriptor closes its sessions; shared memory lives
 * until its descriptor is closed and (allocated memory) unmapped.
 */
#ifndef TEE_DRV_SIM_H
#define TEE_DRV_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the driver saw: opening a device and closing its descriptor, and
 * each ioctl. */
typedef enum TeeDrvCall {
    TEE_DRV_OPEN = 1,  /* open of /dev/teeN or /dev/teeprivN */
    TEE_DRV_CLOSE = 2, /* close of a context's descriptor */
    TEE_DRV_VERSION = 3,
    TEE_DRV_SHM_ALLOC = 4,
    TEE_DRV_SHM_REGISTER = 5,
    TEE_DRV_OPEN_SESSION = 6,
    TEE_DRV_INVOKE = 7,
    TEE_DRV_CLOSE_SESSION = 8,
    TEE_DRV_CANCEL = 9
} TeeDrvCall;

/* For tee_drv_fail*: match any function of TEE_DRV_INVOKE. */
#define TEE_DRV_ANY_FUNC 0xFFFFFFFFu

/* One call as it reached the driver and as it was answered. */
typedef struct TeeDrvRecord {
    TeeDrvCall call;
    int error;           /* errno answered, 0 when the call succeeded */
    uint32_t context;    /* the driver's id of the context (from 1), 0 if none */
    uint32_t privileged; /* the context is /dev/teepriv0's */
    uint32_t device;     /* open: N of /dev/teeN */
    uint32_t session;    /* open (answered), invoke, close and cancel of a session */
    uint32_t func;       /* invoke: function (command) id */
    uint32_t cancel_id;
    uint8_t uuid[16]; /* open: destination, as sent */
    uint32_t login;   /* open: clnt_login */
    uint32_t ret;     /* open, invoke: TEE result (valid when error is 0) */
    uint32_t ret_origin;
    uint32_t num_params;
    uint64_t attr[4]; /* the first four parameters as given */
    uint64_t a[4];
    uint64_t b[4];
    uint64_t c[4];
    uint64_t a_out[4]; /* and as returned */
    uint64_t b_out[4];
    const void *memory[4]; /* where a memory reference pointed (NULL: a NULL reference) */
    uint64_t size;         /* shm alloc and register: size asked */
    const void *address;   /* shm register: address given; alloc: the driver's own view */
    int32_t shm_id;        /* shm alloc and register: id answered */
    char problem[96];      /* why the driver refused, "" when it did not */
} TeeDrvRecord;

/*
 * Make a call fail. tee_drv_fail: the call answers -1 with errno `error`
 * (TEE_DRV_OPEN: the open fails; the others: the ioctl). tee_drv_fail_result:
 * an open session or invoke reaches the TEE, which answers `result` with
 * `origin` (0: TEEC_ORIGIN_TEE for an open, TEEC_ORIGIN_TRUSTED_APP for an
 * invoke) instead of handing it to the trusted application; 0xFFFF0010
 * (TEEC_ERROR_TARGET_DEAD) on an invoke panics the session's trusted
 * application. `nth` counts matching calls from now: 1 the next, 0 every
 * one until cleared; `func` only matters for TEE_DRV_INVOKE. Returns 0,
 * or -1 when the table is full or the call cannot be failed so.
 */
int tee_drv_fail(TeeDrvCall call, uint32_t func, uint32_t nth, int error);
int tee_drv_fail_result(TeeDrvCall call, uint32_t func, uint32_t nth, uint32_t result, uint32_t origin);
void tee_drv_clear_failures(void);

/* The trusted application panics: every open session answers
 * TEEC_ERROR_TARGET_DEAD (origin TEE) to each later command; sessions
 * opened afterwards work. */
void tee_drv_panic(void);

/* Serve another UUID with the first trusted application that registered.
 * Returns 0, or -1 when full or none registered. */
int tee_drv_install_ta(const uint8_t uuid[16]);

/* Capabilities now (TEE_GEN_CAP_*), and a change for later VERSION asks. */
uint32_t tee_drv_caps(void);
void tee_drv_set_caps(uint32_t gen_caps);
/* While on, every TEE_IOC_OPEN_SESSION waits, as the kernel's does without
 * tee-supplicant: every catchable signal held back, only SIGKILL ends it,
 * until tee_drv_block_opens(0). tee_drv_opens_waiting() counts them. */
void tee_drv_block_opens(int on);
uint32_t tee_drv_opens_waiting(void);
/* The implementation TEE_IOC_VERSION reports (default TEE_IMPL_ID_OPTEE). */
void tee_drv_set_impl_id(uint32_t impl_id);

/* Transcript, oldest first; at most TEE_DRV_TRANSCRIPT_MAX kept, later
 * calls counted. */
#define TEE_DRV_TRANSCRIPT_MAX 4096u
size_t tee_drv_transcript_size(void);
const TeeDrvRecord *tee_drv_transcript(size_t index);
uint64_t tee_drv_calls_total(void);
void tee_drv_clear_transcript(void);
void tee_drv_set_recording(int on);

typedef struct TeeDrvBalance {
    uint32_t contexts_opened;
    uint32_t contexts_closed;
    uint32_t sessions_opened;
    uint32_t sessions_closed;  /* by TEE_IOC_CLOSE_SESSION */
    uint32_t sessions_dropped; /* by closing their context */
    uint32_t shm_created;      /* shared-memory objects made: TEE_IOC_SHM_ALLOC and TEE_IOC_SHM_REGISTER */
    uint32_t shm_freed;
    uint32_t refused; /* calls answered with an errno (injected ones too) */
    uint64_t invokes; /* TEE_IOC_INVOKE calls, answered or refused */
    /* System calls a client made on the TEE: opens of its devices, ioctls
     * and closes of their descriptors, closes of shared-memory descriptors,
     * mmap and munmap of shared memory. */
    uint64_t syscalls;
} TeeDrvBalance;
void tee_drv_balance(TeeDrvBalance *out);
uint32_t tee_drv_open_contexts(void); /* client contexts, /dev/teepriv0's not counted */
uint32_t tee_drv_open_sessions(void);
uint32_t tee_drv_live_shm(void);

#ifdef __cplusplus
}
#endif

#endif /* TEE_DRV_SIM_H */
