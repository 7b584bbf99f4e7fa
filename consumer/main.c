/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A media stack in miniature, built outside the source tree against an
 * installed varnok (find_package or pkg-config): one secure stream's
 * control calls, each checked against its documented result.
 *
 *   varnok_consumer [ADDRESS LENGTH]
 *
 * With a buffer's physical address and length it also sends that buffer
 * to the trusted application (command 258), so that "stream done" proves
 * the decrypt path too: on a board a buffer the integrator knows (its
 * second 32-bit word holds the extra length the library adds); over the
 * host's stand-in address translation a zeroed buffer of LENGTH bytes
 * that it maps at ADDRESS itself. Without them it checks the refusal of a
 * null record instead.
 */
/* dlopen and dlsym: in the C library since glibc 2.34, in libdl before. */
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <varnok.h>
#include <varnok_version.h>

#if VARNOK_VERSION_MAJOR != 1
#error "written for the interface of libvarnok.so.1"
#endif

static int failed(const char *call, long got, long want) {
    fprintf(stderr, "\nconsumer: %s returned %ld, expected %ld\n", call, got, want);
    return 1;
}

/* A 32-bit number, decimal or 0x-hexadecimal; 0 when it is not one. */
static int parseU32(const char *text, uint32_t *value) {
    char *end = NULL;
    unsigned long long v;
    if (text[0] == '\0' || text[0] == '-') {
        return 0;
    }
    errno = 0;
    v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return 0;
    }
    *value = (uint32_t)v;
    return 1;
}

/* The host's stand-in address translation maps simulated physical memory;
 * a board's has no such call, and there the address is the board's own. */
static int mapOnStandIn(uint32_t address, uint32_t length, void **buffer) {
    typedef int (*MapFn)(uint32_t, uint32_t, void *);
    MapFn map = NULL;
    /* The program and the libraries loaded with it, libvarnok's halvex too. */
    void *loaded = dlopen(NULL, RTLD_NOW);
    *buffer = NULL;
    if (loaded != NULL) {
        *(void **)(&map) = dlsym(loaded, "halvex_sim_map");
    }
    if (map == NULL) {
        return 0;
    }
    /* Zeroed: the extra length in the second word is 0. */
    *buffer = calloc(length, 1);
    if (*buffer == NULL || map(address, length, *buffer) != 0) {
        fprintf(stderr, "\nconsumer: cannot map %u bytes at 0x%x over the stand-in address translation\n",
                (unsigned)length, (unsigned)address);
        return -1;
    }
    printf("consumer: a zeroed buffer of %u bytes mapped at 0x%x (stand-in address translation)\n",
           (unsigned)length, (unsigned)address);
    return 1;
}

int main(int argc, char **argv) {
    /* 79f0049a-4098-8642-ab92-e65be0885f95, the simulated trusted application */
    static const TEEC_UUID svp = {
        0x79F0049Au, 0x4098u, 0x8642u, {0xABu, 0x92u, 0xE6u, 0x5Bu, 0xE0u, 0x88u, 0x5Fu, 0x95u}};
    SvpHandle handle;
    TeePassInfo pass;
    void *mapped = NULL;
    int rc;

    memset(&pass, 0, sizeof pass);
    if (argc == 3) {
        /* At least the two words of the buffer's header. */
        if (!parseU32(argv[1], &pass.u32PhyAddr) || !parseU32(argv[2], &pass.u32Length) ||
            pass.u32Length < 8u) {
            fprintf(stderr, "usage: varnok_consumer [ADDRESS LENGTH] (32-bit numbers, LENGTH at least 8)\n");
            return 2;
        }
        if (mapOnStandIn(pass.u32PhyAddr, pass.u32Length, &mapped) < 0) {
            return 1;
        }
    } else if (argc != 1) {
        fprintf(stderr, "usage: varnok_consumer [ADDRESS LENGTH] (32-bit numbers, LENGTH at least 8)\n");
        return 2;
    }

    rc = SetOpTeeSVPInfo(1u, 2u, 3u);
    if (rc != 1) {
        return failed("SetOpTeeSVPInfo", rc, 1);
    }
    if (argc == 3) {
        rc = (int)DecryptAddCodecPattern(&pass);
        if (rc != (int)pass.u32Length) {
            return failed("DecryptAddCodecPattern", rc, (long)pass.u32Length);
        }
        printf("\nconsumer: one buffer of %u bytes at 0x%x decrypted (command 258)\n",
               (unsigned)pass.u32Length, (unsigned)pass.u32PhyAddr);
    } else {
        /* The library answers a null record with 0 and a line of its own. */
        printf("\nconsumer: no buffer given (varnok_consumer ADDRESS LENGTH sends one); a null record "
               "instead, refused as documented:\n");
        fflush(stdout);
        rc = (int)DecryptAddCodecPattern(NULL);
        if (rc != 0) {
            return failed("DecryptAddCodecPattern(NULL)", rc, 0);
        }
    }
    rc = LockAVBuffer();
    if (rc != 0) {
        return failed("LockAVBuffer", rc, 0);
    }
    rc = UnLockAVBuffer();
    if (rc != 0) {
        return failed("UnLockAVBuffer", rc, 0);
    }
    memset(&handle, 0, sizeof handle);
    handle.taUuid = svp;
    rc = UnLockAVBufferEx(&handle, (uint32_t)sizeof handle);
    if (rc != 0) {
        return failed("UnLockAVBufferEx", rc, 0);
    }
    /* The exported samples are plain data: no request was profiled. */
    if (m_startTime.time != 0 || m_endTime.time != 0) {
        fprintf(stderr, "\nconsumer: m_startTime/m_endTime were set\n");
        return 1;
    }
    free(mapped);
    printf("\nconsumer: built against varnok %s\n", VARNOK_VERSION_STRING);
    printf("consumer: stream done\n");
    return 0;
}
