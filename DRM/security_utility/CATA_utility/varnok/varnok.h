/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * varnok: client library of the secure-video-path trusted application.
 *
 * The media stack calls these functions one at a time (nothing inside is
 * locked). The first call that needs the trusted application opens one
 * process-wide TEE session; see docs/behaviour.md for the life of a secure stream.
 */
#ifndef VARNOK_H
#define VARNOK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/timeb.h>

#include "varnok_config.h"

#if defined(__GNUC__)
#define VARNOK_API __attribute__((visibility("default")))
#else
#define VARNOK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the C linkage block: older TEE client headers have no guards of
 * their own. */
#include "tee_client_api.h"

/* One protected media buffer, given by physical address. */
typedef struct TeePassInfo {
    uint32_t u32Field0;  /* not read */
    uint32_t u32TaValue; /* handed to the trusted application unchanged */
    uint32_t u32PhyAddr; /* physical address of the data buffer */
    uint32_t u32Length;  /* data length in bytes; the result on success */
} TeePassInfo;

/* The caller's secure-path handle; only taUuid is read. Its size is its
 * version: UnLockAVBufferEx accepts 400 bytes only. */
typedef struct SvpHandle {
    uint8_t reserved0[272];
    TEEC_UUID taUuid;
    uint8_t reserved1[112];
} SvpHandle;

#define VARNOK_SVP_HANDLE_SIZE 400u

#if defined(__cplusplus)
static_assert(sizeof(TeePassInfo) == 16, "TeePassInfo is four 32-bit words");
static_assert(sizeof(SvpHandle) == VARNOK_SVP_HANDLE_SIZE, "SvpHandle is 400 bytes");
static_assert(offsetof(SvpHandle, taUuid) == 272, "taUuid sits at byte 272");
#else
typedef char varnok_check_teepassinfo_size[sizeof(TeePassInfo) == 16 ? 1 : -1];
typedef char varnok_check_svphandle_size[sizeof(SvpHandle) == VARNOK_SVP_HANDLE_SIZE ? 1 : -1];
typedef char varnok_check_svphandle_uuid[offsetof(SvpHandle, taUuid) == 272 ? 1 : -1];
#endif

/* m_startTime and m_endTime below are struct timeb, whose layout follows
 * the size of time_t. On 32-bit targets it is a build flag (_TIME_BITS):
 * build with the one the library was built with (VARNOK_TIME_BITS). */
#if defined(__cplusplus)
static_assert(sizeof(time_t) * 8 == VARNOK_TIME_BITS,
              "time_t differs from libvarnok's (VARNOK_TIME_BITS): build with the library's _TIME_BITS");
#else
typedef char varnok_error_time_t_differs_from_the_library_build_with_its_TIME_BITS
    [sizeof(time_t) * 8 == VARNOK_TIME_BITS ? 1 : -1];
#endif

/* Always 0: locking needs nothing from the trusted application. */
VARNOK_API int LockAVBuffer(void);

/* 0 on success, 1 on failure. Closes the session in every case. */
VARNOK_API int UnLockAVBuffer(void);

/* 0 on success, 1 on failure; size must be VARNOK_SVP_HANDLE_SIZE. */
VARNOK_API int UnLockAVBufferEx(const SvpHandle *handle, uint32_t size);

/* 1 on success, 0 on failure. The identifiers are sent only by the call
 * that opens the session. */
VARNOK_API int SetOpTeeSVPInfo(uint32_t pipelineID, uint32_t streamID, uint32_t xcID);

/* u32Length on success, 0 on failure.
 * The caller guarantees that the whole buffer is readable behind the
 * address u32PhyAddr translates to: u32Length bytes plus the extra length
 * held in the buffer's second 32-bit word (bytes 4 to 7), at least 8 bytes.
 * The library reads that word and hands the whole extent to the trusted
 * application; the translation says nothing of how much is mapped. */
VARNOK_API uint32_t DecryptAddCodecPattern(const TeePassInfo *pstTeePassInfo);

/* Wall-clock samples around the latest request made at a nonzero debug
 * level. */
VARNOK_API extern struct timeb m_startTime;
VARNOK_API extern struct timeb m_endTime;

#ifdef __cplusplus
}
#endif

#endif /* VARNOK_H */
