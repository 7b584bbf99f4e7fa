/*
 * Entry points of the simulated SVP trusted application, called by the
 * host TEE client stand-in (the part a real TEE core plays on a device).
 */
#ifndef SVP_TA_ENTRY_H
#define SVP_TA_ENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the C linkage block: a board-style header may have no guards. */
#include "tee_client_api.h"

TEEC_Result svp_ta_open_session(uint32_t param_types, TEEC_Parameter params[4], void **session_ctx);
void svp_ta_close_session(void *session_ctx);
/* Temporary memory references point at the client stand-in's copies of
 * the caller's buffers; an output reference's size is updated in params. */
TEEC_Result svp_ta_invoke_command(void *session_ctx, uint32_t command, uint32_t param_types,
                                  TEEC_Parameter params[4]);

#ifdef __cplusplus
}
#endif

#endif /* SVP_TA_ENTRY_H */
