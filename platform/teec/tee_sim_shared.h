// SPDX-License-Identifier: BSD-2-Clause
// What the stand-in client and the stand-in TEE driver do alike, written
// once: the names of the standard results, and opens that wait as the
// kernel's do without tee-supplicant. Internal to the two stand-ins (not
// installed); each compiles its own copy.
#ifndef VARNOK_TEE_SIM_SHARED_H
#define VARNOK_TEE_SIM_SHARED_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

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

} // namespace tee_sim_shared

#endif
