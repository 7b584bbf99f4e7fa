// SPDX-License-Identifier: BSD-2-Clause
/*
 * Host stand-in for the SoC's physical-address translation.
 *
 * On the device the OS-abstraction library maps physical memory into the
 * process; here a test hands over ordinary memory and says at which
 * physical address it is to appear.
 */
extern "C" { // a board-style header may have no guards of its own
#include "halvex.h"
}
#include "halvex_sim.h"

#include <stddef.h>
#include <stdint.h>

#define HALVEX_EXPORT __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxRegions = 16;

struct Region {
    uint32_t base;
    uint32_t size;
    unsigned char *memory;
};

// Packed: the first g_region_count entries are in use, so a translation
// scans only what is mapped.
Region g_regions[kMaxRegions];
size_t g_region_count = 0;
uint64_t g_translations = 0;

bool overlaps(const Region &r, uint32_t base, uint32_t size) {
    // Both ranges are non-empty and do not wrap, so 64-bit ends are exact.
    const uint64_t end = static_cast<uint64_t>(base) + size;
    const uint64_t r_end = static_cast<uint64_t>(r.base) + r.size;
    return base < r_end && r.base < end;
}

} // namespace

extern "C" {

HALVEX_EXPORT void *Halvex_PA2KSEG1(uint32_t u32PhyAddr) {
    ++g_translations;
    for (size_t i = 0; i < g_region_count; ++i) {
        const Region &r = g_regions[i];
        // Unsigned difference: an address below the base wraps to a large
        // offset and fails the same test as one past the end.
        const uint32_t offset = u32PhyAddr - r.base;
        if (offset < r.size) {
            return r.memory + offset;
        }
    }
    return NULL;
}

HALVEX_EXPORT int halvex_sim_map(uint32_t phys_base, uint32_t size, void *memory) {
    if (memory == NULL || size == 0u) {
        return -1;
    }
    if (static_cast<uint64_t>(phys_base) + size > (static_cast<uint64_t>(1) << 32)) {
        return -1;
    }
    if (g_region_count == kMaxRegions) {
        return -1;
    }
    for (size_t i = 0; i < g_region_count; ++i) {
        if (overlaps(g_regions[i], phys_base, size)) {
            return -1;
        }
    }
    Region &r = g_regions[g_region_count];
    r.base = phys_base;
    r.size = size;
    r.memory = static_cast<unsigned char *>(memory);
    ++g_region_count;
    return 0;
}

HALVEX_EXPORT void halvex_sim_unmap_all(void) {
    for (size_t i = 0; i < g_region_count; ++i) {
        g_regions[i] = Region{};
    }
    g_region_count = 0;
}

HALVEX_EXPORT uint64_t halvex_sim_translations(void) { return g_translations; }

} // extern "C"
