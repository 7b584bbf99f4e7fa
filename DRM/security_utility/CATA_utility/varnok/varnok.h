/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * varnok: client library of the secure-video-path trusted application.
 *
 * The media stack calls these functions one at a time (nothing inside is
 * locked). The first call that needs the trusted application opens one
 * process-wide TEE session; see docs/behaviour.md for the life of a secure stream.
 *
 * The session: there is no initialisation call. SetOpTeeSVPInfo,
 * DecryptAddCodecPattern and UnLockAVBuffer open the session when none is
 * open, to the trusted application named in the UUID file
 * (/Customer/OPTEE_UUID on a device) or to the built-in default when that
 * file is missing; UnLockAVBufferEx opens it to the one named in the
 * caller's handle. A successful SetOpTeeSVPInfo or DecryptAddCodecPattern
 * leaves it open for the next call; a failed command and every unlock close
 * it (except an UnLockAVBufferEx whose handle is refused). The first
 * attempt to open prints the version banner.
 *
 * Results: each function has its own convention, kept from the library this
 * one replaces; read it beside each function. Failures are also announced
 * on standard output, in the replaced library's words.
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

/* One protected media buffer, given by physical address, passed to
 * DecryptAddCodecPattern. */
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

/* LockAVBuffer: sends nothing and leaves the session as it is; prints its
 * line and clears the profile flag, ending the profile file, so that the
 * next profiled request at debug level 2 starts the file afresh.
 * Result: always 0. */
VARNOK_API int LockAVBuffer(void);

/* UnLockAVBuffer, at a stream's end: ends the profile file if one is open
 * (also when the trusted application cannot be reached), opens the session
 * if none is open, sends command 254 (unlock the audio/video buffer) and
 * closes the session, whatever happened.
 * Result: 0 on success, 1 on failure (no session, or 254 refused). */
VARNOK_API int UnLockAVBuffer(void);

/* UnLockAVBufferEx: as UnLockAVBuffer, for the trusted application whose
 * UUID is in the caller's handle (taUuid; the UUID file is not read). A
 * null handle or a size other than VARNOK_SVP_HANDLE_SIZE is refused at
 * once, leaving the session as it was; otherwise the session is opened if
 * none is open (an open one is used, whichever trusted application it
 * leads to), command 254 is sent and the session closed. The profile file
 * is left open.
 * Result: 0 on success, 1 on failure. */
VARNOK_API int UnLockAVBufferEx(const SvpHandle *handle, uint32_t size);

/* SetOpTeeSVPInfo, at a stream's start: sends the video path's identifiers
 * as command 259 (pipelineID and streamID, then xcID). xcID is the third
 * of them; the library interprets none of the three, their meaning is
 * between the media stack and the trusted application (docs/glossary.md:
 * xcID). They are sent only by the call that opens the session: with a
 * session already open it returns 1 at once and sends nothing. When 259
 * fails, the session is closed, opened again and 259 sent again: three
 * attempts in all, one after the other, the UUID file read again for
 * each. The session stays open on success; the information line is
 * printed on the first success of the process only.
 * Result: 1 on success, 0 on failure (the reverse of the unlocks'). */
VARNOK_API int SetOpTeeSVPInfo(uint32_t pipelineID, uint32_t streamID, uint32_t xcID);

/* DecryptAddCodecPattern, per protected buffer: on the first call (and on
 * later ones until the level has been dealt with: a missing file counts)
 * reads the debug level file (/Customer/varnok.ini on a device) and sends
 * a level it sets as command 265, even for a null record; then, with a
 * record, opens the session if none is open, translates
 * u32PhyAddr, and sends the buffer as command 258. The session stays open
 * for the next buffer; a failed 258 closes it. At a nonzero debug level the
 * request is timed and profiled (m_startTime, m_endTime below).
 * Result: u32Length on success (so 0 for a successful empty buffer), 0 on
 * failure.
 * The caller guarantees that the whole buffer is readable behind the
 * address u32PhyAddr translates to: u32Length bytes plus the extra length
 * held in the buffer's second 32-bit word (bytes 4 to 7), at least 8 bytes.
 * The library reads that word and hands the whole extent to the trusted
 * application; the translation says nothing of how much is mapped. */
VARNOK_API uint32_t DecryptAddCodecPattern(const TeePassInfo *pstTeePassInfo);

/* m_startTime, m_endTime: wall-clock samples taken just before and after
 * command 258 of the latest request made at a nonzero debug level (also
 * when that command failed). Zero until then; never written at level 0.
 * Read them between calls only. */
VARNOK_API extern struct timeb m_startTime;
VARNOK_API extern struct timeb m_endTime;

#ifdef __cplusplus
}
#endif

#endif /* VARNOK_H */
