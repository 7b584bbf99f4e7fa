/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * A media stack in miniature, built outside the source tree against an
 * installed varnok (find_package or pkg-config): one secure stream's
 * control calls, each checked against its documented result.
 */
#include <stdio.h>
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

int main(void) {
    /* 79f0049a-4098-8642-ab92-e65be0885f95, the simulated trusted application */
    static const TEEC_UUID svp = {
        0x79F0049Au, 0x4098u, 0x8642u, {0xABu, 0x92u, 0xE6u, 0x5Bu, 0xE0u, 0x88u, 0x5Fu, 0x95u}};
    SvpHandle handle;
    int rc;

    rc = SetOpTeeSVPInfo(1u, 2u, 3u);
    if (rc != 1) {
        return failed("SetOpTeeSVPInfo", rc, 1);
    }
    rc = (int)DecryptAddCodecPattern(NULL);
    if (rc != 0) {
        return failed("DecryptAddCodecPattern(NULL)", rc, 0);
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
    printf("\nconsumer: built against varnok %s\n", VARNOK_VERSION_STRING);
    printf("consumer: stream done\n");
    return 0;
}
