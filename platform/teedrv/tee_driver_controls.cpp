// SPDX-License-Identifier: BSD-2-Clause
// The TEE driver stand-in's controls (tee_drv_sim.h): the transcript and
// balance, failures, the trusted applications plugged in and loaded, and
// the settings read from the environment.
#include "tee_driver_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace teedrv;

namespace {

struct Installed {
    uint8_t uuid[16];
    const TeeSimTa *ta;
};

const TeeSimTa *g_tas[kMaxTas];
size_t g_ta_count = 0;
Installed g_installed[kMaxTas * 2];
size_t g_installed_count = 0;
Failure g_failures[kMaxFailures];

TeeDrvRecord g_transcript[TEE_DRV_TRANSCRIPT_MAX];
size_t g_transcript_size = 0;
uint64_t g_calls_total = 0;
bool g_recording = true;

TeeDrvRecord &scratchRecord() {
    static TeeDrvRecord r;
    return r;
}

bool sameUuid(const uint8_t a[16], const TEEC_UUID &b) {
    uint8_t be[16];
    be[0] = static_cast<uint8_t>(b.timeLow >> 24);
    be[1] = static_cast<uint8_t>(b.timeLow >> 16);
    be[2] = static_cast<uint8_t>(b.timeLow >> 8);
    be[3] = static_cast<uint8_t>(b.timeLow);
    be[4] = static_cast<uint8_t>(b.timeMid >> 8);
    be[5] = static_cast<uint8_t>(b.timeMid);
    be[6] = static_cast<uint8_t>(b.timeHiAndVersion >> 8);
    be[7] = static_cast<uint8_t>(b.timeHiAndVersion);
    memcpy(be + 8, b.clockSeqAndNode, 8);
    return memcmp(a, be, 16) == 0;
}

void readCaps() {
    const char *env = getenv("VARNOK_TEEDRV_CAPS");
    if (env == nullptr) {
        return;
    }
    uint32_t caps = TEE_GEN_CAP_GP;
    const char *p = env;
    while (*p != '\0') {
        const size_t len = strcspn(p, ",+");
        if (len == 3 && strncmp(p, "reg", 3) == 0) {
            caps |= TEE_GEN_CAP_REG_MEM;
        } else if (len == 4 && strncmp(p, "null", 4) == 0) {
            caps |= TEE_GEN_CAP_MEMREF_NULL;
        } else if (!(len == 4 && strncmp(p, "none", 4) == 0)) {
            fprintf(stderr,
                    "teedrv: VARNOK_TEEDRV_CAPS=%s: \"reg\", \"null\" or \"none\", separated by , or +\n",
                    env);
            abort();
        }
        p += len;
        if (*p == ',' || *p == '+') {
            ++p;
        }
    }
    g_caps = caps;
}

// The stand-in client's settings in its own words (tee_sim.h), so that a
// program run over the real client is failed as over the stand-in:
// TEE_SIM_FAIL=CALL:RESULT[:ORIGIN] or CALL:ENAME, and TEE_SIM_BLOCK_OPEN=1.
// A failed initialisation is a refused open of the device (ENOENT unless
// an errno is named); a session's or command's result is the TEE's answer.
int armFromSetting(const tee_sim_shared::FailItem &f) {
    constexpr int kInit = 1, kOpen = 3, kInvoke = 5;
    const bool comms = f.result == 0xFFFF000Eu; // TEEC_ERROR_COMMUNICATION
    switch (f.call) {
    case kInit:
        return tee_drv_fail(TEE_DRV_OPEN, 0, 0, f.error != 0 ? f.error : ENOENT);
    case kOpen:
        return f.error != 0 ? tee_drv_fail(TEE_DRV_OPEN_SESSION, 0, 0, f.error)
                            : tee_drv_fail_result(TEE_DRV_OPEN_SESSION, 0, 0, f.result,
                                                  f.origin != 0u ? f.origin
                                                  : comms        ? 2u
                                                                 : kOriginTee);
    case kInvoke:
        return f.error != 0 ? tee_drv_fail(TEE_DRV_INVOKE, TEE_DRV_ANY_FUNC, 0, f.error)
                            : tee_drv_fail_result(TEE_DRV_INVOKE, TEE_DRV_ANY_FUNC, 0, f.result,
                                                  f.origin != 0u ? f.origin
                                                  : comms        ? 2u
                                                                 : 0u);
    default:
        return -1; // every shared-memory ioctl would fail, temporary references too
    }
}

void readSettings() {
    tee_sim_shared::readBlockOpen("teedrv", g_open_gate);
    tee_sim_shared::readFailures("teedrv", armFromSetting);
}

#ifndef TEEDRV_TA_LIBRARIES
#define TEEDRV_TA_LIBRARIES ""
#endif

// Loads the trusted applications from the driver's folder, as a TEE has
// them installed; they register through tee_sim_register_ta.
__attribute__((constructor)) void load() {
    readCaps();
    readSettings();
    real();
    tee_sim_shared::loadTrustedApplications(TEEDRV_TA_LIBRARIES, reinterpret_cast<void *>(&load), "teedrv");
}

// How many entries of a table the predicate counts, under the lock.
template <typename Entry, size_t N, typename Counted>
uint32_t countOf(const Entry (&table)[N], Counted counted) {
    Lock lock;
    uint32_t n = 0;
    for (const Entry &e : table) {
        n += counted(e) ? 1u : 0u;
    }
    return n;
}

} // namespace

namespace teedrv {

uint32_t g_caps = TEE_GEN_CAP_GP | TEE_GEN_CAP_REG_MEM | TEE_GEN_CAP_MEMREF_NULL;
uint32_t g_impl_id = TEE_IMPL_ID_OPTEE;
TeeDrvBalance g_balance;

// The record of the call in progress: kept in the transcript when there is
// room and recording is on.
TeeDrvRecord &begin(TeeDrvCall call, uint32_t context) {
    ++g_calls_total;
    TeeDrvRecord *r = &scratchRecord();
    if (g_recording && g_transcript_size < TEE_DRV_TRANSCRIPT_MAX) {
        r = &g_transcript[g_transcript_size++];
    }
    memset(r, 0, sizeof *r);
    r->call = call;
    r->context = context;
    return *r;
}

int refuse(TeeDrvRecord &r, int error, const char *why) {
    r.error = error;
    if (why != r.problem) { // a parameter's problem is written in place
        snprintf(r.problem, sizeof r.problem, "%s", why);
    }
    ++g_balance.refused;
    errno = error;
    return -1;
}

// The armed failure that matches this call, counted down; nullptr if none.
// Each armed failure counts the matching calls on its own.
const Failure *armedFailure(TeeDrvCall call, uint32_t func) {
    const Failure *fired = nullptr;
    for (Failure &f : g_failures) {
        if (!f.armed || f.call != call ||
            (call == TEE_DRV_INVOKE && f.func != TEE_DRV_ANY_FUNC && f.func != func)) {
            continue;
        }
        if (f.countdown == 0u) {
            fired = fired != nullptr ? fired : &f;
        } else if (--f.countdown == 0u) {
            f.armed = false;
            fired = fired != nullptr ? fired : &f;
        }
    }
    return fired;
}

// The UUID travels in the ioctl as the 16 bytes of RFC 4122 order.
const TeeSimTa *findTa(const uint8_t uuid[16]) {
    for (size_t i = 0; i < g_ta_count; ++i) {
        if (sameUuid(uuid, g_tas[i]->uuid)) {
            return g_tas[i];
        }
    }
    for (size_t i = 0; i < g_installed_count; ++i) {
        if (memcmp(uuid, g_installed[i].uuid, 16) == 0) {
            return g_installed[i].ta;
        }
    }
    return nullptr;
}

} // namespace teedrv

// ---- the trusted applications' plug ----

TEEDRV_EXPORT int tee_sim_register_ta(const TeeSimTa *ta) {
    if (ta == nullptr || ta->open_session == nullptr || ta->close_session == nullptr ||
        ta->invoke_command == nullptr) {
        return -1;
    }
    Lock lock;
    for (size_t i = 0; i < g_ta_count; ++i) {
        if (g_tas[i] == ta) {
            return 0;
        }
        if (memcmp(&g_tas[i]->uuid, &ta->uuid, sizeof ta->uuid) == 0) {
            return -1;
        }
    }
    if (g_ta_count == kMaxTas) {
        return -1;
    }
    g_tas[g_ta_count++] = ta;
    return 0;
}

// ---- control ----

TEEDRV_EXPORT int tee_drv_fail(TeeDrvCall call, uint32_t func, uint32_t nth, int error) {
    Lock lock;
    if (call == TEE_DRV_CLOSE || error <= 0) {
        return -1;
    }
    for (Failure &f : g_failures) {
        if (!f.armed) {
            f = Failure{true, call, func, nth, error, false, 0, 0};
            return 0;
        }
    }
    return -1;
}

TEEDRV_EXPORT int tee_drv_fail_result(TeeDrvCall call, uint32_t func, uint32_t nth, uint32_t result,
                                      uint32_t origin) {
    Lock lock;
    if (call != TEE_DRV_OPEN_SESSION && call != TEE_DRV_INVOKE) {
        return -1;
    }
    for (Failure &f : g_failures) {
        if (!f.armed) {
            f = Failure{true, call, func, nth, 0, true, result, origin};
            return 0;
        }
    }
    return -1;
}

TEEDRV_EXPORT void tee_drv_clear_failures(void) {
    Lock lock;
    memset(g_failures, 0, sizeof g_failures);
}

TEEDRV_EXPORT void tee_drv_panic(void) {
    Lock lock;
    for (Session &s : g_sessions) {
        if (s.live) {
            s.dead = true;
        }
    }
}

TEEDRV_EXPORT int tee_drv_install_ta(const uint8_t uuid[16]) {
    Lock lock;
    if (uuid == nullptr || g_ta_count == 0u ||
        g_installed_count == sizeof g_installed / sizeof g_installed[0]) {
        return -1;
    }
    memcpy(g_installed[g_installed_count].uuid, uuid, 16);
    g_installed[g_installed_count].ta = g_tas[0];
    ++g_installed_count;
    return 0;
}

TEEDRV_EXPORT uint32_t tee_drv_caps(void) { return g_caps; }
TEEDRV_EXPORT void tee_drv_set_impl_id(uint32_t impl_id) { g_impl_id = impl_id; }
TEEDRV_EXPORT void tee_drv_set_caps(uint32_t gen_caps) { g_caps = gen_caps | TEE_GEN_CAP_GP; }

TEEDRV_EXPORT void tee_drv_block_opens(int on) { g_open_gate.Shut(on != 0); }
TEEDRV_EXPORT uint32_t tee_drv_opens_waiting(void) { return g_open_gate.Waiting(); }

TEEDRV_EXPORT size_t tee_drv_transcript_size(void) { return g_transcript_size; }
TEEDRV_EXPORT const TeeDrvRecord *tee_drv_transcript(size_t index) {
    return index < g_transcript_size ? &g_transcript[index] : nullptr;
}
TEEDRV_EXPORT uint64_t tee_drv_calls_total(void) { return g_calls_total; }
TEEDRV_EXPORT void tee_drv_clear_transcript(void) {
    Lock lock;
    g_transcript_size = 0;
}
TEEDRV_EXPORT void tee_drv_set_recording(int on) { g_recording = on != 0; }

TEEDRV_EXPORT void tee_drv_balance(TeeDrvBalance *out) {
    if (out != nullptr) {
        *out = g_balance;
    }
}
TEEDRV_EXPORT uint32_t tee_drv_open_contexts(void) {
    return countOf(g_contexts, [](const Context &c) { return c.live && !c.privileged; });
}
TEEDRV_EXPORT uint32_t tee_drv_open_sessions(void) {
    return countOf(g_sessions, [](const Session &s) { return s.live; });
}
TEEDRV_EXPORT uint32_t tee_drv_live_shm(void) {
    return countOf(g_shm, [](const Shm &s) { return s.live; });
}
