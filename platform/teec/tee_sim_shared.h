// SPDX-License-Identifier: BSD-2-Clause
// What the stand-in client and the stand-in TEE driver do alike, written
// once: the names of the standard results, what OP-TEE's client answers a
// refused ioctl, the settings TEE_SIM_FAIL and TEE_SIM_BLOCK_OPEN, opens
// that wait as the kernel's do without tee-supplicant, and the loading of
// the trusted applications each was built with. Internal to the two
// stand-ins (not installed); each compiles its own copy.
#ifndef VARNOK_TEE_SIM_SHARED_H
#define VARNOK_TEE_SIM_SHARED_H

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tee_client_api.h"

namespace tee_sim_shared {

inline const char *resultName(TEEC_Result result) {
    switch (result) {
    case TEEC_SUCCESS:
        return "TEEC_SUCCESS";
    case TEEC_ERROR_GENERIC:
        return "TEEC_ERROR_GENERIC";
    case TEEC_ERROR_ACCESS_DENIED:
        return "TEEC_ERROR_ACCESS_DENIED";
    case TEEC_ERROR_CANCEL:
        return "TEEC_ERROR_CANCEL";
    case TEEC_ERROR_ACCESS_CONFLICT:
        return "TEEC_ERROR_ACCESS_CONFLICT";
    case TEEC_ERROR_EXCESS_DATA:
        return "TEEC_ERROR_EXCESS_DATA";
    case TEEC_ERROR_BAD_FORMAT:
        return "TEEC_ERROR_BAD_FORMAT";
    case TEEC_ERROR_BAD_PARAMETERS:
        return "TEEC_ERROR_BAD_PARAMETERS";
    case TEEC_ERROR_BAD_STATE:
        return "TEEC_ERROR_BAD_STATE";
    case TEEC_ERROR_ITEM_NOT_FOUND:
        return "TEEC_ERROR_ITEM_NOT_FOUND";
    case TEEC_ERROR_NOT_IMPLEMENTED:
        return "TEEC_ERROR_NOT_IMPLEMENTED";
    case TEEC_ERROR_NOT_SUPPORTED:
        return "TEEC_ERROR_NOT_SUPPORTED";
    case TEEC_ERROR_NO_DATA:
        return "TEEC_ERROR_NO_DATA";
    case TEEC_ERROR_OUT_OF_MEMORY:
        return "TEEC_ERROR_OUT_OF_MEMORY";
    case TEEC_ERROR_BUSY:
        return "TEEC_ERROR_BUSY";
    case TEEC_ERROR_COMMUNICATION:
        return "TEEC_ERROR_COMMUNICATION";
    case TEEC_ERROR_SECURITY:
        return "TEEC_ERROR_SECURITY";
    case TEEC_ERROR_SHORT_BUFFER:
        return "TEEC_ERROR_SHORT_BUFFER";
    case TEEC_ERROR_EXTERNAL_CANCEL:
        return "TEEC_ERROR_EXTERNAL_CANCEL";
    case TEEC_ERROR_TARGET_DEAD:
        return "TEEC_ERROR_TARGET_DEAD";
    default:
        return "unknown";
    }
}

// What OP-TEE's client answers when the kernel refuses an open-session or
// invoke ioctl (measured with 3.19), with origin TEEC_ORIGIN_COMMS.
inline TEEC_Result clientResultOfErrno(int error) {
    switch (error) {
    case ENOMEM:
        return TEEC_ERROR_OUT_OF_MEMORY;
    case EINVAL:
        return TEEC_ERROR_BAD_PARAMETERS;
    default:
        return TEEC_ERROR_GENERIC;
    }
}

// The errno values a failure may name in TEE_SIM_FAIL (CALL:ENAME); 0 for
// any other word.
inline int errnoByName(const char *name) {
    static const struct {
        const char *name;
        int value;
    } kNames[] = {{"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EPERM", EPERM}, {"EINVAL", EINVAL},
                  {"ENOMEM", ENOMEM}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY}, {"EIO", EIO},
                  {"ENODEV", ENODEV}, {"ENXIO", ENXIO},   {"EINTR", EINTR}, {"ENOSPC", ENOSPC}};
    for (const auto &n : kNames) {
        if (strcmp(name, n.name) == 0) {
            return n.value;
        }
    }
    return 0;
}

// One item of TEE_SIM_FAIL: CALL:RESULT[:ORIGIN] or CALL:ENAME, CALL one of
// init, open, invoke, alloc, register (*call: 1 to 5 in that order, as
// TeeSimCall numbers them except alloc 6 and register 7). False when it
// does not read.
struct FailItem {
    int call;        // a TeeSimCall value
    uint32_t result; // 0 with an errno
    uint32_t origin; // 0: the call's own
    int error;       // an errno the kernel answers, or 0
};
inline bool readFailItem(const char *item, size_t len, FailItem *out) {
    char text[64];
    if (len == 0 || len >= sizeof text) {
        return false;
    }
    memcpy(text, item, len);
    text[len] = '\0';
    char *value = strchr(text, ':');
    if (value == nullptr) {
        return false;
    }
    *value++ = '\0';
    static const struct {
        const char *word;
        int call;
    } kCalls[] = {{"init", 1}, {"open", 3}, {"invoke", 5}, {"alloc", 6}, {"register", 7}};
    out->call = 0;
    for (const auto &c : kCalls) {
        if (strcmp(text, c.word) == 0) {
            out->call = c.call;
        }
    }
    if (out->call == 0) {
        return false;
    }
    out->result = 0;
    out->origin = 0;
    out->error = errnoByName(value);
    if (out->error != 0) {
        return true;
    }
    char *end = nullptr;
    // 64 bits wide on every word size, so that a value past 32 bits is seen.
    const unsigned long long result = strtoull(value, &end, 0);
    unsigned long long origin = 0;
    if (*end == ':') {
        origin = strtoull(end + 1, &end, 0);
    }
    if (end == value || *end != '\0' || result == 0 || result > UINT32_MAX || origin > UINT32_MAX) {
        return false;
    }
    out->result = static_cast<uint32_t>(result);
    out->origin = static_cast<uint32_t>(origin);
    return true;
}

// A setting that does not read stops the program, said after `who`: a typo
// must not pass for a working client.
[[noreturn]] inline void badSetting(const char *who, const char *name, const char *value) {
    fprintf(stderr, "%s: cannot read %s=%s\n", who, name, value);
    exit(2);
}

// TEE_SIM_FAIL: each item (',' between them) read and handed to `arm`,
// which answers 0 when it armed the failure.
template <typename Arm> void readFailures(const char *who, Arm arm) {
    const char *fail = getenv("TEE_SIM_FAIL");
    if (fail == nullptr || *fail == '\0') {
        return;
    }
    for (const char *item = fail;;) {
        const size_t len = strcspn(item, ",");
        FailItem f;
        if (!readFailItem(item, len, &f) || arm(f) != 0) {
            badSetting(who, "TEE_SIM_FAIL", fail);
        }
        if (item[len] == '\0') {
            break;
        }
        item += len + 1;
    }
}

// Without tee-supplicant, a real open of a trusted application that must be
// loaded waits in the kernel, uninterruptibly, until a supplicant starts: no
// caught signal ends it, only SIGKILL. While the gate is shut, each open
// waits in Pass() with every catchable signal held back (they arrive once it
// returns).
class OpenGate {
  public:
    void Pass() {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        pthread_mutex_lock(&lock_);
        ++waiting_;
        while (shut_) {
            pthread_cond_wait(&changed_, &lock_);
        }
        --waiting_;
        pthread_mutex_unlock(&lock_);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    void Shut(bool shut) {
        pthread_mutex_lock(&lock_);
        shut_ = shut;
        pthread_cond_broadcast(&changed_);
        pthread_mutex_unlock(&lock_);
    }
    uint32_t Waiting() {
        pthread_mutex_lock(&lock_);
        const uint32_t n = waiting_;
        pthread_mutex_unlock(&lock_);
        return n;
    }

  private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
    bool shut_ = false;
    uint32_t waiting_ = 0;
};

// Loads the trusted applications a stand-in was built with (`names`: file
// names, ':' between them) from the folder of the library that holds
// `self`, as a TEE has its trusted applications installed: their libraries
// register themselves (tee_sim_ta.h). One that a program links is loaded
// already and only counted again. One that cannot be loaded is said on
// stderr after `who`.
inline void loadTrustedApplications(const char *names, const void *self, const char *who) {
    Dl_info info;
    memset(&info, 0, sizeof info);
    size_t folder = 0;
    const char *selfPath = "";
    if (dladdr(self, &info) != 0 && info.dli_fname != nullptr) {
        selfPath = info.dli_fname;
        const char *slash = strrchr(selfPath, '/');
        folder = slash != nullptr ? static_cast<size_t>(slash - selfPath) + 1u : 0u;
    }
    for (const char *name = names; *name != '\0';) {
        const size_t len = strcspn(name, ":");
        char path[4096];
        if (len != 0u && folder + len < sizeof path) {
            memcpy(path, selfPath, folder);
            memcpy(path + folder, name, len);
            path[folder + len] = '\0';
            // Kept loaded for the life of the process, as an installed TA is.
            if (dlopen(path, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
                fprintf(stderr, "%s: cannot load the trusted application %s: %s\n", who, path, dlerror());
            }
        }
        name += len;
        if (*name == ':') {
            ++name;
        }
    }
}

// TEE_SIM_BLOCK_OPEN=1: opens wait at `gate` from the start (0 or nothing:
// they do not).
inline void readBlockOpen(const char *who, OpenGate &gate) {
    const char *block = getenv("TEE_SIM_BLOCK_OPEN");
    if (block != nullptr && *block != '\0') {
        if (strcmp(block, "1") == 0) {
            gate.Shut(true);
        } else if (strcmp(block, "0") != 0) {
            badSetting(who, "TEE_SIM_BLOCK_OPEN", block);
        }
    }
}

} // namespace tee_sim_shared

#endif
