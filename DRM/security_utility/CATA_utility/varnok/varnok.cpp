// SPDX-License-Identifier: BSD-2-Clause
// varnok: the client side of the secure video path.
//
// One process-wide TEE session to the SVP trusted application, opened by
// the first call that needs it. Every exported function runs to completion
// on the caller's thread; the caller serialises them, so nothing is locked.
// The console messages below are part of the interface: integrators' log
// parsers match them letter for letter, typos included.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// The board's headers are C. Older TEE client headers (before 2.6.0, and
// vendor forks of them) have no C++ guards of their own: declared here
// first, with C linkage, their functions link whatever the header says.
extern "C" {
#include "halvex.h"
#include "tee_client_api.h"
}

#include "varnok.h"
#include "varnok_build_id.h"
#include "varnok_files.h"
#include "varnok_probes.h"
#include "varnok_profile.h"
#include "varnok_ta.h"

#ifndef VARNOK_UUID_FILE
#error "VARNOK_UUID_FILE must be set by the build"
#endif
#ifndef VARNOK_LEVEL_FILE
#error "VARNOK_LEVEL_FILE must be set by the build"
#endif
#ifndef VARNOK_PROFILE_FILE
#error "VARNOK_PROFILE_FILE must be set by the build"
#endif
#ifndef VARNOK_TEE_CONTEXT_NAME
#error "VARNOK_TEE_CONTEXT_NAME must be set by the build (empty for the default TEE)"
#endif

#define VARNOK_MODULE_VERSION "VARNOK-01.00.20180622"

// The version string, newline-terminated, in a section that is not loaded:
// it identifies a library file on the device without running it.
__asm__(".pushsection .varnok_version,\"\"\n\t"
        ".ascii \"" VARNOK_MODULE_VERSION "\\n\"\n\t"
        ".popsection");

extern "C" {
struct timeb m_startTime;
struct timeb m_endTime;
}

namespace {

// --- TEE session ----------------------------------------------------------

uint8_t bIsTEECInitialized;
TEEC_Context cta_teec_ctx;
TEEC_Session session;
uint32_t ret_orig;
uint8_t start_version = 1;
// The name given to TEEC_InitializeContext; empty means NULL, the default TEE.
const char gdevname_tz[] = VARNOK_TEE_CONTEXT_NAME;
constexpr bool kNamedContext = sizeof gdevname_tz > 1;

// --- decrypt path ---------------------------------------------------------

int32_t g_log_level;
uint8_t bIsLogInitialized;
ProfileRecord time_array[TA_PROFILE_RECORD_MAX];
// The records buffer as shared memory of the context, made once per
// session: a temporary reference costs the client a registration (or an
// allocation, a mapping and a copy) and the kernel two trips to the secure
// world on every request. Only the standard's fields of the board's struct
// are used. While bIsRecordsShm is 0 (no session, or the block could not
// be made) time_array goes as a temporary reference, as it always did.
TEEC_SharedMemory records_shm;
uint8_t bIsRecordsShm;
// Command 258's records parameter and its parameter types, the block or
// time_array, written when the session's context is made and when the
// block goes: a request copies them, with no choice to make per request.
uint32_t records_param_types = TA_DECRYPT_ADD_CODEC_PATTERN_PARAM_TYPES;
TEEC_Parameter records_param;

using varnok::closeProfileOutput;
using varnok::FirstLine;
using varnok::kLineSize;
using varnok::profileRequest;
using varnok::releaseRecordsBlock;

// First-generation clients open the device by this name. Upstream clients
// (2.0 and later) take a name as a capability string, know only NULL and
// "optee-tz", and answer any other with ITEM_NOT_FOUND: then the default TEE
// is asked for once more.
TEEC_Result initializeContext() {
    TEEC_Result res = TEEC_InitializeContext(kNamedContext ? gdevname_tz : nullptr, &cta_teec_ctx);
    if (res == TEEC_ERROR_ITEM_NOT_FOUND && kNamedContext) {
        res = TEEC_InitializeContext(nullptr, &cta_teec_ctx);
    }
    return res;
}

// What command 258 sends the records in from now on. The trusted
// application sees an output memory reference of 720 bytes either way.
void sendRecordsIn(bool block) {
    memset(&records_param, 0, sizeof records_param);
    if (block) {
        records_param_types = TA_DECRYPT_ADD_CODEC_PATTERN_BLOCK_PARAM_TYPES;
        records_param.memref.parent = &records_shm;
        records_param.memref.size = sizeof time_array;
    } else {
        records_param_types = TA_DECRYPT_ADD_CODEC_PATTERN_PARAM_TYPES;
        records_param.tmpref.buffer = time_array;
        records_param.tmpref.size = sizeof time_array;
    }
    bIsRecordsShm = block ? 1 : 0;
}

// The records block of the new context. Not made, the session still
// works: its requests send time_array as before, and nothing is said.
void makeRecordsBlock() {
    sendRecordsIn(false);
    memset(&records_shm, 0, sizeof records_shm);
    records_shm.size = sizeof time_array;
    records_shm.flags = TEEC_MEM_OUTPUT;
    if (TEEC_AllocateSharedMemory(&cta_teec_ctx, &records_shm) != TEEC_SUCCESS) {
        return;
    }
    if (records_shm.buffer == nullptr || records_shm.size < sizeof time_array) {
        TEEC_ReleaseSharedMemory(&records_shm);
        return;
    }
    sendRecordsIn(true);
}

} // namespace

// Before every TEEC_FinalizeContext: a block must not outlive its context.
void varnok::releaseRecordsBlock() {
    if (bIsRecordsShm != 0) {
        sendRecordsIn(false);
        TEEC_ReleaseSharedMemory(&records_shm);
    }
}

namespace {

// 1 when a session is open on return, 0 when none could be opened. An open
// session is kept, whichever UUID it was opened with. fromCaller (1 for the
// UUID of the caller's handle) only tells a tracer whose UUID was opened.
int OPTEEC_Initialize(const TEEC_UUID *uuid, int fromCaller) {
    if (start_version != 0) {
        printf("[version] VARNOK %s %s %s git commit %s \n ", VARNOK_MODULE_VERSION, varnok::kBuildDate,
               varnok::kBuildTime, varnok::kGitCommit);
    }
    start_version = 0;
    if (bIsTEECInitialized != 0) {
        return 1;
    }
    const TEEC_Result context = initializeContext();
    if (context != TEEC_SUCCESS) {
        VARNOK_PROBE3(session_open, context, 0u, fromCaller);
        return 0;
    }
    makeRecordsBlock();
    const TEEC_Result res =
        TEEC_OpenSession(&cta_teec_ctx, &session, uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &ret_orig);
    VARNOK_PROBE3(session_open, res, ret_orig, fromCaller);
    if (res != TEEC_SUCCESS) {
        releaseRecordsBlock();
        TEEC_FinalizeContext(&cta_teec_ctx);
        return 0;
    }
    bIsTEECInitialized = 1;
    return 1;
}

void OPTEEC_Finalized() {
    if (bIsTEECInitialized == 0) {
        return;
    }
    TEEC_CloseSession(&session);
    releaseRecordsBlock();
    TEEC_FinalizeContext(&cta_teec_ctx);
    bIsTEECInitialized = 0;
    VARNOK_PROBE0(session_close);
    puts("Free OPTEE Context .....");
}

// The opening half of ChooseCorrectTA_Init, kept out of line so that the
// per-request check for an open session stays a compare and a branch.
__attribute__((noinline)) int openSelectedTA() {
    TEEC_UUID uuid = TA_SVP_UUID;
    char line[kLineSize];
    // Anything but a regular file is a file that cannot be opened.
    if (varnok::readFirstLine(VARNOK_UUID_FILE, line) != FirstLine::Read) {
        printf("[ChooseCorrectTA_Init]: open file %s fail! goto error handle (use default UUID)....\n",
               VARNOK_UUID_FILE);
    } else if (!varnok::string2Uuid(line, &uuid)) {
        fputs("[ChooseCorrectTA_Init]: string2Uuid returns error!", stdout);
        return 1;
    }
    return OPTEEC_Initialize(&uuid, 0) != 0 ? 0 : 1;
}

// 0 when a session is open on return, 1 when none is.
inline int ChooseCorrectTA_Init() { return bIsTEECInitialized != 0 ? 0 : openSelectedTA(); }

// The whole operation is zeroed, whatever layout the board's header gives
// it: padding and the client's own fields must not carry stack bytes to
// the kernel or the trusted application.
void clearOperation(TEEC_Operation *op) { memset(op, 0, sizeof *op); }

// The one way a command goes out: on the process-wide session, with an
// operation the caller has zeroed and filled.
TEEC_Result invoke(uint32_t command, TEEC_Operation *op) {
    return TEEC_InvokeCommand(&session, command, op, &ret_orig);
}

TEEC_Result sendUnlock() {
    TEEC_Operation op;
    clearOperation(&op);
    op.paramTypes = TA_UNLOCK_AV_BUFFER_PARAM_TYPES;
    return invoke(TA_CMD_UNLOCK_AV_BUFFER, &op);
}

// Commands 259 and 265: two value parameters, the second one's b always 0.
TEEC_Result sendValues(uint32_t command, uint32_t paramTypes, uint32_t a0, uint32_t b0, uint32_t a1) {
    TEEC_Operation op;
    clearOperation(&op);
    op.paramTypes = paramTypes;
    op.params[0].value.a = a0;
    op.params[0].value.b = b0;
    op.params[1].value.a = a1;
    return invoke(command, &op);
}

// --- debug level ----------------------------------------------------------

__attribute__((noinline)) void initDebugLevel() {
    char line[kLineSize];
    if (varnok::readFirstLine(VARNOK_LEVEL_FILE, line) != FirstLine::Read || !varnok::hasLevelKey(line)) {
        bIsLogInitialized = 1;
        return;
    }
    g_log_level = varnok::parseLevel(line);
    printf("\n===========[VARNOK]======================\n Now debug level is %d \n", g_log_level);
    puts(" 0 : none\n 1 : redirect to UART\n 2 : redirect to " VARNOK_PROFILE_FILE
         "\n=========================================\n");
    if (ChooseCorrectTA_Init() != 0) {
        VARNOK_PROBE2(debug_level, g_log_level, 0);
        puts("[DecryptAddCodecPattern]: ChooseCorrectTA_Init failed ");
        return;
    }
    const TEEC_Result res = sendValues(TA_CMD_SET_LOG_LEVEL, TA_SET_LOG_LEVEL_PARAM_TYPES,
                                       static_cast<uint32_t>(g_log_level), 0, 0);
    VARNOK_PROBE2(debug_level, g_log_level, res == TEEC_SUCCESS ? 1 : 0);
    if (res == TEEC_SUCCESS) {
        bIsLogInitialized = 1;
        return;
    }
    printf("TEEC_InvokeCommand fialed 0x%x \n", res);
    OPTEEC_Finalized();
}

// A 32-bit glibc target built with 64-bit time_t (_TIME_BITS=64) has no
// ftime of that size: the only one fills the 12-byte struct timeb of
// 32-bit time, not this build's 16-byte one. There the sample comes from
// clock_gettime (the 64-bit one, by the same flag), filling what ftime
// fills.
#if defined(__GLIBC__) && defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define VARNOK_SAMPLE_WITH_CLOCK_GETTIME 1
#else
#define VARNOK_SAMPLE_WITH_CLOCK_GETTIME 0
#endif

// Wall-clock milliseconds, seconds * 1000 + ms, wrapping at 32 bits.
uint32_t sampleMs(struct timeb *tb) {
#if VARNOK_SAMPLE_WITH_CLOCK_GETTIME
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = 0;
        now.tv_nsec = 0;
    }
    tb->time = now.tv_sec;
    tb->millitm = static_cast<unsigned short>(now.tv_nsec / 1000000);
    tb->timezone = 0;
    tb->dstflag = 0;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ftime(tb);
#pragma GCC diagnostic pop
#endif
    return static_cast<uint32_t>(tb->time) * 1000u + tb->millitm;
}

// Command 258 between its two samples, then the profiling of a success.
// Out of line, so that the level-0 request keeps nothing for it.
__attribute__((noinline)) TEEC_Result invokeProfiled(TEEC_Operation *op, uint32_t length) {
    // The operation's records parameter was copied from what bIsRecordsShm
    // describes (TEEC_PARAM_TYPE_GET is OP-TEE's, not every board header's).
    const bool block = bIsRecordsShm != 0;
    ProfileRecord *records = block ? static_cast<ProfileRecord *>(records_shm.buffer) : time_array;
    // The request may fill all of the records, and a client that copies
    // nothing back when the reported size does not fit (OP-TEE's 3.10)
    // leaves them as they were: cleared, the report cannot show an earlier
    // request's records as this one's. Only here, where they are read.
    memset(records, 0, sizeof time_array);
    const uint32_t start = sampleMs(&m_startTime);
    const TEEC_Result res = invoke(TA_CMD_DECRYPT_ADD_CODEC_PATTERN, op);
    const uint32_t end = sampleMs(&m_endTime);
    if (res == TEEC_SUCCESS) {
        profileRequest(g_log_level, records, length,
                       block ? op->params[2].memref.size : op->params[2].tmpref.size, start, end);
    }
    return res;
}

} // namespace

// --- exported -------------------------------------------------------------

extern "C" {

VARNOK_API int LockAVBuffer(void) {
    // Closing here too keeps lock / profile cycles from leaking a stream.
    closeProfileOutput();
    puts("Lock av buffe(svp don't need implement in optee ");
    return 0;
}

VARNOK_API int UnLockAVBuffer(void) {
    closeProfileOutput();
    if (ChooseCorrectTA_Init() != 0) {
        puts("[UnLockAVBuffer]: ChooseCorrectTA_Init failed");
        OPTEEC_Finalized();
        return 1;
    }
    puts("....... unlock av buffer");
    const TEEC_Result res = sendUnlock();
    VARNOK_PROBE2(unlock, 0, res);
    if (res != TEEC_SUCCESS) {
        printf("TEEC_InvokeCommand fialed 0x%x \n", res);
    }
    OPTEEC_Finalized();
    return res == TEEC_SUCCESS ? 0 : 1;
}

VARNOK_API int UnLockAVBufferEx(const SvpHandle *handle, uint32_t size) {
    if (handle == nullptr) {
        fputs("[ERROR] Secure SVP handle is NULL", stdout);
        return 1;
    }
    if (size != VARNOK_SVP_HANDLE_SIZE) {
        printf("[ERROR] version of svp handle is invalid, the current handle size is = %u, require "
               "size = %u\n",
               size, VARNOK_SVP_HANDLE_SIZE);
        return 1;
    }
    TEEC_UUID uuid;
    memcpy(&uuid, &handle->taUuid, sizeof uuid);
    if (OPTEEC_Initialize(&uuid, 1) == 0) {
        puts("[ERROR] Failed to initialize OPTEE system");
        return 1;
    }
    const TEEC_Result res = sendUnlock();
    VARNOK_PROBE2(unlock, 1, res);
    OPTEEC_Finalized();
    if (res != TEEC_SUCCESS) {
        printf("TEEC_InvokeCommand fialed (UnLockAVBufferEx) 0x%x \n", res);
        return 1;
    }
    return 0;
}

VARNOK_API int SetOpTeeSVPInfo(uint32_t pipelineID, uint32_t streamID, uint32_t xcID) {
    static uint32_t init_flag;
    if (bIsTEECInitialized != 0) {
        return 1; // only the call that opens the session sends the information
    }
    for (int attempts = 3; attempts > 0; --attempts) {
        if (ChooseCorrectTA_Init() != 0) {
            puts("[SetOpTeeSVPInfo]: ChooseCorrectTA_Init failed ");
            return 0;
        }
        const TEEC_Result res =
            sendValues(TA_CMD_SET_SVP_INFO, TA_SET_SVP_INFO_PARAM_TYPES, pipelineID, streamID, xcID);
        VARNOK_PROBE4(stream_info, pipelineID, streamID, xcID, res);
        if (res == TEEC_SUCCESS) {
            if (init_flag == 0) {
                printf("[%s] pipelineID : %u  streamID %u  xcID %u  ", "SetOpTeeSVPInfo", pipelineID,
                       streamID, xcID);
            }
            init_flag = 1;
            return 1;
        }
        printf("[SetOpTeeSVPInfo]: TEEC_InvokeCommand fialed 0x%x \n", res);
        OPTEEC_Finalized();
    }
    return 0;
}

VARNOK_API uint32_t DecryptAddCodecPattern(const TeePassInfo *pstTeePassInfo) {
    if (bIsLogInitialized == 0) {
        initDebugLevel();
    }
    if (pstTeePassInfo == nullptr) {
        puts("pstTeePassInfo is NULL ");
        return 0;
    }
    if (ChooseCorrectTA_Init() != 0) {
        puts("[DecryptAddCodecPattern]: ChooseCorrectTA_Init failed ");
        return 0;
    }
    const uint32_t length = pstTeePassInfo->u32Length;
    const uint32_t phys = pstTeePassInfo->u32PhyAddr;
    const uint8_t *data = static_cast<const uint8_t *>(Halvex_PA2KSEG1(phys));
    if (data == nullptr) {
        printf("[DecryptAddCodecPattern]: physical address 0x%x is not mapped \n", phys);
        return 0;
    }
    uint32_t extra;
    memcpy(&extra, data + 4, sizeof extra); // the buffer's second word
    uint32_t size;
    if (__builtin_add_overflow(length, extra, &size)) {
        printf("[DecryptAddCodecPattern]: buffer size overflows, length %u extra %u \n", length, extra);
        return 0;
    }

    TEEC_Operation op;
    clearOperation(&op);
    op.paramTypes = records_param_types;
    op.params[0].value.a = pstTeePassInfo->u32TaValue;
    op.params[0].value.b = length;
    op.params[1].tmpref.buffer = const_cast<uint8_t *>(data);
    op.params[1].tmpref.size = size;
    op.params[2] = records_param; // the session's block, or time_array

    VARNOK_PROBE2(request_start, phys, length);
    const TEEC_Result res =
        g_log_level != 0 ? invokeProfiled(&op, length) : invoke(TA_CMD_DECRYPT_ADD_CODEC_PATTERN, &op);
    VARNOK_PROBE3(request_done, length, res, ret_orig);
    if (res != TEEC_SUCCESS) {
        printf("[DecryptAddCodecPattern]: TEEC_InvokeCommand fialed 0x%x \n", res);
        OPTEEC_Finalized();
        return 0;
    }
    return length;
}

} // extern "C"
