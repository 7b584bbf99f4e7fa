// SPDX-License-Identifier: BSD-2-Clause
/*
 * Simulated SVP trusted application.
 *
 * Plays the secure-world side of the four commands well enough for the
 * client library to be exercised on a host: it checks every parameter the
 * way a strict TA would, reads the whole input buffer (so a wrong address
 * or size shows up under AddressSanitizer), and answers command 258 with
 * profile records, either its own or bytes a test chose. It registers its
 * UUID and entry points with the client stand-in when it is loaded.
 */
#include "svp_ta_sim.h"
#include "tee_sim_ta.h"

#include "varnok_ta.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define SVP_TA_EXPORT __attribute__((visibility("default")))

namespace {

// Room for a configured answer; anything longer is cut here. Robustness
// tests need more than one buffer's worth, not unbounded amounts.
constexpr size_t kAnswerMax = 4096;

SvpTaSimState g_state;
uint32_t g_latency_us = 0;

size_t g_short_buffer_needed = 0;
bool g_in_place = false;

// The output buffer as the latest 258 found it.
unsigned char g_output_seen[TA_PROFILE_BUFFER_SIZE];
size_t g_output_seen_len = 0;

bool g_custom_answer = false;
unsigned char g_answer[kAnswerMax];
size_t g_answer_len = 0;
size_t g_answer_reported = 0;

// The client stand-in only needs a non-NULL handle per session; the TA
// keeps no per-session state.
char g_session_token;

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t monotonic_ms() {
    // The record holds 32 bits; wrapping is what the device's TA does too.
    return static_cast<uint32_t>(monotonic_ns() / 1000000u);
}

// Waits the configured latency precisely: a sleep alone overshoots by the
// kernel's timer slack and wake-up (tens of microseconds), which a reader
// of the demo would charge to the client. So the sleep stops short and
// the rest is spent polling the clock.
void wait_latency() {
    if (g_latency_us == 0u) {
        return;
    }
    const uint64_t kSpinNs = 200000u;
    const uint64_t wait_ns = static_cast<uint64_t>(g_latency_us) * 1000u;
    const uint64_t deadline = monotonic_ns() + wait_ns;
    if (wait_ns > kSpinNs) {
        const uint64_t sleep_ns = wait_ns - kSpinNs;
        struct timespec req;
        req.tv_sec = static_cast<time_t>(sleep_ns / 1000000000u);
        req.tv_nsec = static_cast<long>(sleep_ns % 1000000000u);
        struct timespec rem;
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
            req = rem;
        }
    }
    while (monotonic_ns() < deadline) {
    }
}

void put_record(unsigned char *out, size_t index, const char *name, uint32_t time_ms) {
    ProfileRecord rec;
    memset(&rec, 0, sizeof rec);
    const size_t len = strlen(name);
    memcpy(rec.name, name, len < TA_PROFILE_NAME_SIZE ? len : TA_PROFILE_NAME_SIZE - 1u);
    rec.time_ms = time_ms;
    // The client's buffer need not be aligned for the record.
    memcpy(out + index * TA_PROFILE_RECORD_SIZE, &rec, sizeof rec);
}

TEEC_Result bad_parameters() {
    ++g_state.bad_parameters;
    return TEEC_ERROR_BAD_PARAMETERS;
}

TEEC_Result decrypt_add_codec_pattern(uint32_t param_types, TEEC_Parameter params[4]) {
    const uint64_t entered_ns = monotonic_ns();
    const uint32_t t_invoke = static_cast<uint32_t>(entered_ns / 1000000u);
    if (param_types != TA_DECRYPT_ADD_CODEC_PATTERN_PARAM_TYPES) {
        return bad_parameters();
    }
    const uint32_t ta_value = params[0].value.a;
    const uint32_t length = params[0].value.b;
    const unsigned char *in = static_cast<const unsigned char *>(params[1].tmpref.buffer);
    const size_t in_size = params[1].tmpref.size;
    unsigned char *out = static_cast<unsigned char *>(params[2].tmpref.buffer);
    const size_t out_size = params[2].tmpref.size;
    if (in == NULL || in_size == 0u || length > in_size) {
        return bad_parameters();
    }
    if (out == NULL || out_size < static_cast<size_t>(TA_PROFILE_BUFFER_SIZE)) {
        return bad_parameters();
    }
    // Kept before anything is written: what the client handed over as the
    // output's bytes (a real client hands the caller's own).
    memcpy(g_output_seen, out, sizeof g_output_seen);
    g_output_seen_len = sizeof g_output_seen;

    const uint32_t t_start = monotonic_ms();
    // Every byte, so that a buffer shorter than the size the client claims
    // is an out-of-bounds read rather than a silent success.
    uint32_t sum = g_state.checksum;
    for (size_t i = 0; i < in_size; ++i) {
        sum += static_cast<uint32_t>(in[i]);
    }
    g_state.checksum = sum;
    if (g_in_place) {
        // The parameter is an input: what is written here is the TA's own.
        memset(params[1].tmpref.buffer, 0x5A, in_size);
    }
    wait_latency();
    const uint32_t t_pattern = monotonic_ms();

    if (g_short_buffer_needed != 0u) {
        params[2].tmpref.size = g_short_buffer_needed;
        return TEEC_ERROR_SHORT_BUFFER;
    }
    if (g_custom_answer) {
        memcpy(out, g_answer, g_answer_len < out_size ? g_answer_len : out_size);
        // Left as configured, even when it is not what fits: the client
        // must cope with a TA that reports nonsense.
        params[2].tmpref.size = g_answer_reported;
    } else {
        put_record(out, 0, "ta_invoke", t_invoke);
        put_record(out, 1, "decrypt_start", t_start);
        put_record(out, 2, "codec_pattern", t_pattern);
        put_record(out, 3, "ta_return", monotonic_ms());
        params[2].tmpref.size = size_t{4} * TA_PROFILE_RECORD_SIZE;
    }

    ++g_state.decrypt_count;
    g_state.decrypt_bytes += in_size;
    g_state.last_ta_value = ta_value;
    g_state.last_length = length;
    g_state.decrypt_ns += monotonic_ns() - entered_ns;
    return TEEC_SUCCESS;
}

TEEC_Result open_session(uint32_t param_types, TEEC_Parameter params[4], void **session_ctx) {
    (void)param_types;
    (void)params;
    if (session_ctx == NULL) {
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    *session_ctx = &g_session_token;
    ++g_state.sessions_opened;
    return TEEC_SUCCESS;
}

void close_session(void *session_ctx) { (void)session_ctx; }

TEEC_Result invoke_command(void *session_ctx, uint32_t command, uint32_t param_types,
                           TEEC_Parameter params[4]) {
    (void)session_ctx;
    switch (command) {
    case TA_CMD_UNLOCK_AV_BUFFER:
        if (param_types != TA_UNLOCK_AV_BUFFER_PARAM_TYPES) {
            return bad_parameters();
        }
        ++g_state.unlock_count;
        return TEEC_SUCCESS;
    case TA_CMD_DECRYPT_ADD_CODEC_PATTERN:
        return decrypt_add_codec_pattern(param_types, params);
    case TA_CMD_SET_SVP_INFO:
        if (param_types != TA_SET_SVP_INFO_PARAM_TYPES) {
            return bad_parameters();
        }
        g_state.pipeline_id = params[0].value.a;
        g_state.stream_id = params[0].value.b;
        g_state.xc_id = params[1].value.a;
        ++g_state.svp_info_count;
        return TEEC_SUCCESS;
    case TA_CMD_SET_LOG_LEVEL:
        if (param_types != TA_SET_LOG_LEVEL_PARAM_TYPES) {
            return bad_parameters();
        }
        g_state.log_level = params[0].value.a;
        ++g_state.log_level_count;
        return TEEC_SUCCESS;
    default:
        return TEEC_ERROR_NOT_SUPPORTED;
    }
}

constexpr TeeSimTa kSvpTa = {TA_SVP_UUID, open_session, close_session, invoke_command};

// Loaded, the trusted application is installed: the client serves its UUID.
__attribute__((constructor)) void register_with_client() {
    if (tee_sim_register_ta(&kSvpTa) != 0) {
        fprintf(stderr, "svp_ta_sim: the client stand-in refused the registration\n");
    }
}

} // namespace

extern "C" {

SVP_TA_EXPORT void svp_ta_sim_set_latency_us(uint32_t microseconds) { g_latency_us = microseconds; }

SVP_TA_EXPORT void svp_ta_sim_set_profile_answer(const void *bytes, size_t len, size_t reported_size) {
    if (bytes == NULL) {
        g_custom_answer = false;
        g_answer_len = 0;
        g_answer_reported = 0;
        return;
    }
    g_answer_len = len < kAnswerMax ? len : kAnswerMax;
    memcpy(g_answer, bytes, g_answer_len);
    g_answer_reported = reported_size;
    g_custom_answer = true;
}

SVP_TA_EXPORT void svp_ta_sim_answer_short_buffer(size_t needed) { g_short_buffer_needed = needed; }

SVP_TA_EXPORT void svp_ta_sim_set_decrypt_in_place(int on) { g_in_place = on != 0; }

SVP_TA_EXPORT size_t svp_ta_sim_output_seen(void *bytes, size_t room) {
    const size_t n = room < g_output_seen_len ? room : g_output_seen_len;
    if (bytes != NULL && n != 0u) {
        memcpy(bytes, g_output_seen, n);
    }
    return n;
}

SVP_TA_EXPORT void svp_ta_sim_state(SvpTaSimState *out) {
    if (out != NULL) {
        *out = g_state;
    }
}

} // extern "C"
