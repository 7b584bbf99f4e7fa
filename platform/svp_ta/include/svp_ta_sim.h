/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Control interface of the simulated SVP trusted application (host only).
 */
#ifndef SVP_TA_SIM_H
#define SVP_TA_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time that command 258 waits inside the trusted application, after reading
 * the buffer; kept to within a microsecond or so (the wait polls the clock
 * at its end). */
void svp_ta_sim_set_latency_us(uint32_t microseconds);

/*
 * The answer to command 258: `len` bytes of profile records copied into the
 * output buffer (cut to its size; the rest is left as it was found) and
 * `reported_size` left in its size. With bytes NULL the trusted
 * application writes its own four records timed by its clock (the default).
 */
void svp_ta_sim_set_profile_answer(const void *bytes, size_t len, size_t reported_size);

/* Command 258 answers TEEC_ERROR_SHORT_BUFFER with `needed` in the output
 * size and writes nothing, as a trusted application whose records do not
 * fit does; 0 goes back to answering normally. */
void svp_ta_sim_answer_short_buffer(size_t needed);

/* Command 258 overwrites its input buffer once it has read it, as a
 * trusted application that decrypts in place does (1), or leaves it (0,
 * the default). The client's buffer must not change either way. */
void svp_ta_sim_set_decrypt_in_place(int on);

/* What the latest command 258 found in its output buffer before it wrote
 * anything: its first `room` bytes, at most the 720 of the records buffer,
 * go into `bytes`. Returns how many did (0 before the first 258 whose
 * parameters were right). */
size_t svp_ta_sim_output_seen(void *bytes, size_t room);

typedef struct SvpTaSimState {
    uint32_t sessions_opened;
    uint32_t svp_info_count; /* successful 259 */
    uint32_t pipeline_id;
    uint32_t stream_id;
    uint32_t xc_id;
    uint32_t log_level_count; /* successful 265 */
    uint32_t log_level;
    uint32_t unlock_count;  /* successful 254 */
    uint64_t decrypt_count; /* successful 258 */
    uint64_t decrypt_bytes; /* input bytes read by 258 */
    uint32_t last_ta_value;
    uint32_t last_length;
    uint32_t bad_parameters; /* operations answered TEEC_ERROR_BAD_PARAMETERS */
    uint32_t checksum;       /* of every input byte read, so none is skipped */
    uint64_t decrypt_ns;     /* time spent inside successful 258, entry to return */
} SvpTaSimState;

void svp_ta_sim_state(SvpTaSimState *out);

#ifdef __cplusplus
}
#endif

#endif /* SVP_TA_SIM_H */
