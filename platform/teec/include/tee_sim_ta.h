/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * How a simulated trusted application plugs into the host TEE client
 * stand-in, which plays the TEE core's part: it knows no trusted
 * application of its own. A trusted application's library registers
 * itself when it is loaded, with the UUID it serves and its entry points;
 * the client opens only registered UUIDs (and those of tee_sim_install_ta).
 *
 * The client loads the trusted applications it was built with from its
 * own folder when it is loaded itself, as a TEE has its trusted
 * applications installed; a program that links one loads it anyway.
 */
#ifndef TEE_SIM_TA_H
#define TEE_SIM_TA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the C linkage block: a board-style header may have no guards; in
 * angle brackets, so that the chosen variant wins (see tee_sim.h). */
#include <tee_client_api.h>

typedef struct TeeSimTa {
    TEEC_UUID uuid; /* the UUID the trusted application serves */
    TEEC_Result (*open_session)(uint32_t param_types, TEEC_Parameter params[4], void **session_ctx);
    void (*close_session)(void *session_ctx);
    /* Temporary memory references point at the client's copies of the
     * caller's buffers; an output reference's size is updated in params. */
    TEEC_Result (*invoke_command)(void *session_ctx, uint32_t command, uint32_t param_types,
                                  TEEC_Parameter params[4]);
} TeeSimTa;

/* Serve ta->uuid with ta, which must stay valid while the client is
 * loaded. Registering the same trusted application again does nothing.
 * Returns 0, or -1 when ta is NULL, the UUID is served by another one or
 * the table is full. */
int tee_sim_register_ta(const TeeSimTa *ta);

#ifdef __cplusplus
}
#endif

#endif /* TEE_SIM_TA_H */
