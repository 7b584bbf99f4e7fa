/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * SoC OS-abstraction: physical to process-virtual address translation.
 */
#ifndef HALVEX_H
#define HALVEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An address through which the process can read the memory at physical
 * address u32PhyAddr, or NULL when it is not mapped. */
void *Halvex_PA2KSEG1(uint32_t u32PhyAddr);

#ifdef __cplusplus
}
#endif

#endif /* HALVEX_H */
