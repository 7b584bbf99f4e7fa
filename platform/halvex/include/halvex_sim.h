/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * Control interface of the host address-translation stand-in.
 */
#ifndef HALVEX_SIM_H
#define HALVEX_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Make [phys_base, phys_base + size) translate to memory. Regions must not
 * overlap or wrap past 2^32. Returns 0, or -1 when refused or full. */
int halvex_sim_map(uint32_t phys_base, uint32_t size, void *memory);
void halvex_sim_unmap_all(void);
/* Translations asked for so far. */
uint64_t halvex_sim_translations(void);

#ifdef __cplusplus
}
#endif

#endif /* HALVEX_SIM_H */
