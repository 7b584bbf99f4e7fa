// SPDX-License-Identifier: BSD-2-Clause
// What the units of the TEE driver stand-in share: the C library's real
// functions, the lock, the tables of contexts, sessions and shared memory,
// and the functions one unit calls in another. Internal to the driver.
#ifndef VARNOK_TEE_DRIVER_INTERNAL_H
#define VARNOK_TEE_DRIVER_INTERNAL_H

// An interposer defines both the plain and the large-file forms (open and
// open64, mmap and mmap64), so it is built with the plain ones: with
// 64-bit offsets (or time, which needs them) the headers would turn open
// into a second open64.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include "tee_drv_sim.h"

// The trusted applications' plug, shared with the stand-in client. Named
// by path: that folder's tee_client_api.h must not stand in for the real
// client's one.
#include "../../teec/include/tee_sim_ta.h"
#include "../../teec/tee_sim_shared.h"

#include <errno.h>
#include <linux/tee.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#define TEEDRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace teedrv {

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void *(*)(void *, size_t, int, int, int, off_t);
using Mmap64Fn = void *(*)(void *, size_t, int, int, int, off64_t);
using MunmapFn = int (*)(void *, size_t);

struct Real {
    OpenFn open;
    OpenatFn openat;
    CloseFn close;
    IoctlFn ioctl;
    IoctlFn ioctlTime64; // 32-bit C libraries with 64-bit time only
    MmapFn mmap;
    Mmap64Fn mmap64;
    MunmapFn munmap;
};
const Real &real();

extern pthread_mutex_t g_lock;
struct Lock {
    Lock() { pthread_mutex_lock(&g_lock); }
    ~Lock() { pthread_mutex_unlock(&g_lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

constexpr uint32_t kTeeSuccess = 0;
constexpr uint32_t kItemNotFound = 0xFFFF0008u;
constexpr uint32_t kBadParameters = 0xFFFF0006u;
constexpr uint32_t kTargetDead = 0xFFFF3024u;
constexpr uint32_t kOriginTee = 3;
constexpr uint32_t kOriginTrustedApp = 4;

constexpr size_t kMaxContexts = 64;
constexpr size_t kMaxSessions = 256;
constexpr size_t kMaxShm = 512;
constexpr size_t kMaxTas = 8;
constexpr size_t kMaxFailures = 32;
constexpr uint64_t kMaxShmSize = 64u << 20;

struct Context {
    bool live;
    uint32_t id;
    int fd;
    bool privileged;
};

struct Session {
    bool live;
    uint32_t id;
    uint32_t context;
    const TeeSimTa *ta;
    void *ta_ctx;
    bool dead;
};

struct Shm {
    bool live;
    int32_t id;
    uint32_t context;
    int fd;         // the caller's descriptor, -1 once closed
    bool allocated; // allocated (memfd, mappable) or registered (caller's memory)
    unsigned char *view;
    uint64_t size;
    size_t mapped_size; // the driver's view, pages
    void *user_map;     // the caller's mapping, if any
    size_t user_len;
};

struct Failure {
    bool armed;
    TeeDrvCall call;
    uint32_t func;
    uint32_t countdown; // 0: every one
    int error;
    bool tee_result;
    uint32_t result;
    uint32_t origin;
};

// The first entry of a table (contexts, sessions, shared memory) that is
// not live; nullptr when the table is full.
template <typename Entry, size_t N> Entry *freeEntry(Entry (&table)[N]) {
    for (Entry &e : table) {
        if (!e.live) {
            return &e;
        }
    }
    return nullptr;
}

extern Context g_contexts[kMaxContexts];
extern Session g_sessions[kMaxSessions];
extern Shm g_shm[kMaxShm];
extern uint32_t g_caps;
extern uint32_t g_impl_id;
extern TeeDrvBalance g_balance;
extern tee_sim_shared::OpenGate g_open_gate;

// The caller's memory (tee_driver.cpp).
void *userPointer(uint64_t address);
bool readable(const void *p, size_t len);

// The transcript, failures and the trusted applications (tee_driver_controls.cpp).
TeeDrvRecord &begin(TeeDrvCall call, uint32_t context);
int refuse(TeeDrvRecord &r, int error, const char *why);
const Failure *armedFailure(TeeDrvCall call, uint32_t func);
const TeeSimTa *findTa(const uint8_t uuid[16]);

// What the record keeps of each fixed argument.
inline void noteArgument(TeeDrvRecord &r, const tee_ioctl_shm_alloc_data &d) { r.size = d.size; }
inline void noteArgument(TeeDrvRecord &r, const tee_ioctl_shm_register_data &d) {
    r.size = d.length;
    r.address = userPointer(d.addr);
}
inline void noteArgument(TeeDrvRecord &r, const tee_ioctl_close_session_arg &a) { r.session = a.session; }
inline void noteArgument(TeeDrvRecord &r, const tee_ioctl_cancel_arg &a) {
    r.session = a.session;
    r.cancel_id = a.cancel_id;
}

// The start of every ioctl with an argument of fixed size, for the call
// begun in r: the argument copied in as the kernel's copy_from_user does
// (EFAULT when it is not readable), noted, then a failure armed for the
// call. False when the call is refused (refuse has answered it: -1, errno).
template <typename Arg> bool argumentIn(TeeDrvRecord &r, const void *uarg, Arg *arg) {
    if (!readable(uarg, sizeof *arg)) {
        refuse(r, EFAULT, "argument not readable");
        return false;
    }
    memcpy(arg, uarg, sizeof *arg);
    noteArgument(r, *arg);
    if (const Failure *f = armedFailure(r.call, 0)) {
        refuse(r, f->error, "failure injected");
        return false;
    }
    return true;
}

// Shared memory (tee_driver_shm.cpp).
Shm *shmOfId(uint32_t context, uint64_t id);
void freeShm(Shm &s);
void dropShmIfUnused(Shm &s);
int shmAllocIoctl(const Context &c, void *arg);
int shmRegisterIoctl(const Context &c, void *arg);

// Sessions (tee_driver_session.cpp).
void closeSession(Session &s);
int openSessionIoctl(const Context &c, void *ubuf);
int invokeIoctl(const Context &c, void *ubuf);
int closeSessionIoctl(const Context &c, void *uarg);
int cancelIoctl(const Context &c, void *uarg);

} // namespace teedrv

#endif
