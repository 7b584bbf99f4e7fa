/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * The SVP trusted application's interface: what the client sends and what
 * it reads back. Included by the client library and by the simulated
 * trusted application, so the two sides cannot drift apart.
 */
#ifndef VARNOK_TA_H
#define VARNOK_TA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" { /* older TEE client headers have no guards of their own */
#endif
#include "tee_client_api.h"
#ifdef __cplusplus
}
#endif

/* 79f0049a-4098-8642-ab92-e65be0885f95. Sessions are opened with
 * TEEC_LOGIN_PUBLIC and no operation. */
#define TA_SVP_UUID                                                                                          \
    {                                                                                                        \
        0x79F0049Au, 0x4098u, 0x8642u, { 0xABu, 0x92u, 0xE6u, 0x5Bu, 0xE0u, 0x88u, 0x5Fu, 0x95u }            \
    }

/*
 * Every command goes out with a zeroed TEEC_Operation: parameters not listed
 * are TEEC_NONE, value fields not listed are 0. TEEC_SUCCESS means the
 * command was carried out; any other result is a failure, after which the
 * client closes its session. The return origin is not examined.
 */

/*
 * TA_CMD_UNLOCK_AV_BUFFER: unlock the audio/video buffer of the secure
 * video path, at the end of a stream.
 *   [none]  params[0..3]
 */
#define TA_CMD_UNLOCK_AV_BUFFER 0xFEu /* 254 */
#define TA_UNLOCK_AV_BUFFER_PARAM_TYPES TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE)

/*
 * TA_CMD_DECRYPT_ADD_CODEC_PATTERN: decrypt one protected media buffer and
 * insert its codec pattern.
 *   [in]     params[0].value.a   the caller's TA value, unchanged
 *   [in]     params[0].value.b   the data length in bytes
 *   [in]     params[1].memref    the data buffer: its length plus the extra
 *                                length held in its second 32-bit word
 *   [out]    params[2].memref    profile records (ProfileRecord below), one
 *                                after another; the buffer holds
 *                                TA_PROFILE_BUFFER_SIZE (720) bytes and the
 *                                trusted application leaves in its size the
 *                                number of record bytes it wrote: whole
 *                                36-byte records, at most 720
 *   [none]   params[3]
 */
#define TA_CMD_DECRYPT_ADD_CODEC_PATTERN 0x102u /* 258 */
#define TA_DECRYPT_ADD_CODEC_PATTERN_PARAM_TYPES                                                             \
    TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE)
/* The same, with the records buffer a partial reference to a block of
 * shared memory (TEEC_MEM_OUTPUT, offset 0, 720 bytes): the client sends
 * it so; the trusted application sees the types above. */
#define TA_DECRYPT_ADD_CODEC_PATTERN_BLOCK_PARAM_TYPES                                                       \
    TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE)

/*
 * TA_CMD_SET_SVP_INFO: the identifiers of the secure video path, sent by
 * the call that opens the session at the start of a stream.
 *   [in]     params[0].value.a   pipelineID
 *   [in]     params[0].value.b   streamID
 *   [in]     params[1].value.a   xcID
 *   [in]     params[1].value.b   0
 *   [none]   params[2..3]
 */
#define TA_CMD_SET_SVP_INFO 0x103u /* 259 */
#define TA_SET_SVP_INFO_PARAM_TYPES TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE)

/*
 * TA_CMD_SET_LOG_LEVEL: the client's debug level, read from its level file.
 *   [in]     params[0].value.a   the level (a signed 32-bit value)
 *   [in]     params[0].value.b   0
 *   [in]     params[1].value     0, 0
 *   [none]   params[2..3]
 */
#define TA_CMD_SET_LOG_LEVEL 0x109u /* 265 */
#define TA_SET_LOG_LEVEL_PARAM_TYPES                                                                         \
    TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE)

/* One named timestamp of the trusted application's processing, written
 * back in command 258's output buffer, records one after another. */
#define TA_PROFILE_NAME_SIZE 32u
#define TA_PROFILE_RECORD_MAX 20u

typedef struct ProfileRecord {
    char name[TA_PROFILE_NAME_SIZE]; /* ends at its first zero byte, if any */
    uint32_t time_ms;                /* native byte order */
} ProfileRecord;

#define TA_PROFILE_RECORD_SIZE 36u
#define TA_PROFILE_BUFFER_SIZE (TA_PROFILE_RECORD_SIZE * TA_PROFILE_RECORD_MAX) /* 720 */

#ifdef __cplusplus
static_assert(sizeof(ProfileRecord) == TA_PROFILE_RECORD_SIZE, "profile record is 36 bytes");
#else
typedef char ta_profile_record_size_check[sizeof(ProfileRecord) == TA_PROFILE_RECORD_SIZE ? 1 : -1];
#endif

#endif /* VARNOK_TA_H */
