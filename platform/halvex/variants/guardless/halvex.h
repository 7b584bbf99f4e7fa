/*
 * SoC OS-abstraction: physical to process-virtual address translation, as
 * board support packages ship it without C++ linkage guards (chosen with
 * VARNOK_SIM_HEADER=guardless).
 */
#ifndef HALVEX_H
#define HALVEX_H

#include <stdint.h>

/* An address through which the process can read the memory at physical
 * address u32PhyAddr, or NULL when it is not mapped. */
void *Halvex_PA2KSEG1(uint32_t u32PhyAddr);

#endif /* HALVEX_H */
