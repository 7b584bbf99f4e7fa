// SPDX-License-Identifier: BSD-2-Clause
/*
 * Stand-in for the Linux TEE driver (tee_drv_sim.h says what it plays and
 * how to load it). It sits below a real TEE client: the client's open,
 * ioctl, mmap and close calls on the TEE devices land here, are checked as
 * the kernel's TEE subsystem checks them, and each session open and
 * command goes to the simulated trusted application, which registers
 * itself through tee_sim_ta.h as it does with the stand-in client.
 */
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

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tee.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define TEEDRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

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
Real g_real;

template <typename T> void resolve(T &fn, const char *name) {
    // A function pointer from dlsym's object pointer: POSIX allows it.
    void *sym = dlsym(RTLD_NEXT, name);
    memcpy(&fn, &sym, sizeof fn);
}

void resolveAll() {
    resolve(g_real.open, "open");
    resolve(g_real.openat, "openat");
    resolve(g_real.close, "close");
    resolve(g_real.ioctl, "ioctl");
    resolve(g_real.ioctlTime64, "__ioctl_time64");
    resolve(g_real.mmap, "mmap");
    resolve(g_real.mmap64, "mmap64");
    resolve(g_real.munmap, "munmap");
}

// Once: a lookup that finds nothing (__ioctl_time64 on most C libraries)
// would allocate its error text on every call.
pthread_once_t g_resolved = PTHREAD_ONCE_INIT;
const Real &real() {
    pthread_once(&g_resolved, resolveAll);
    return g_real;
}

pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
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

struct Installed {
    uint8_t uuid[16];
    const TeeSimTa *ta;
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

Context g_contexts[kMaxContexts];
Session g_sessions[kMaxSessions];
Shm g_shm[kMaxShm];
const TeeSimTa *g_tas[kMaxTas];
size_t g_ta_count = 0;
Installed g_installed[kMaxTas * 2];
size_t g_installed_count = 0;
Failure g_failures[kMaxFailures];

uint32_t g_caps = TEE_GEN_CAP_GP | TEE_GEN_CAP_REG_MEM | TEE_GEN_CAP_MEMREF_NULL;
uint32_t g_impl_id = TEE_IMPL_ID_OPTEE;
uint32_t g_next_context = 1;
uint32_t g_next_session = 1;
int32_t g_next_shm = 1;
bool g_supplicant_open = false;

TeeDrvRecord g_transcript[TEE_DRV_TRANSCRIPT_MAX];
size_t g_transcript_size = 0;
uint64_t g_calls_total = 0;
bool g_recording = true;
TeeDrvBalance g_balance;

TeeDrvRecord &scratchRecord() {
    static TeeDrvRecord r;
    return r;
}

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

// The live entry of a table (contexts, shared memory) that owns descriptor fd.
template <typename Entry, size_t N> Entry *liveOfFd(Entry (&table)[N], int fd) {
    if (fd < 0) {
        return nullptr;
    }
    for (Entry &e : table) {
        if (e.live && e.fd == fd) {
            return &e;
        }
    }
    return nullptr;
}

Context *contextOfFd(int fd) { return liveOfFd(g_contexts, fd); }
Shm *shmOfFd(int fd) { return liveOfFd(g_shm, fd); }

Shm *shmOfId(uint32_t context, uint64_t id) {
    for (Shm &s : g_shm) {
        if (s.live && static_cast<uint64_t>(static_cast<uint32_t>(s.id)) == id && s.context == context) {
            return &s;
        }
    }
    return nullptr;
}

Session *sessionOf(uint32_t context, uint32_t id) {
    for (Session &s : g_sessions) {
        if (s.live && s.id == id && s.context == context) {
            return &s;
        }
    }
    return nullptr;
}

// The ioctls carry the caller's addresses as 64-bit integers.
void *userPointer(uint64_t address) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); // NOLINT(performance-no-int-to-ptr)
}

// Whether [p, p + len) is mapped memory, as copy_from_user needs.
bool readable(const void *p, size_t len) {
    if (p == nullptr) {
        return false;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const size_t span = len == 0u ? 1u : len;
    if (at + span < at) {
        return false;
    }
    // From the page that holds p, one byte of each page up to the end.
    const size_t offset = at & (page - 1u);
    const char *first = static_cast<const char *>(p) - offset;
    unsigned char vec[1];
    for (size_t step = 0; step < offset + span; step += page) {
        if (mincore(const_cast<char *>(first + step), 1, vec) != 0) {
            return false;
        }
    }
    return true;
}

void freeShm(Shm &s) {
    if (s.allocated && s.view != nullptr) {
        real().munmap(s.view, s.mapped_size);
    }
    s.live = false;
    ++g_balance.shm_freed;
}

// An allocated object lives while its descriptor is open or it is mapped.
void dropShmIfUnused(Shm &s) {
    if (s.fd < 0 && s.user_map == nullptr) {
        freeShm(s);
    }
}

void closeSession(Session &s) {
    if (!s.dead && s.ta != nullptr) {
        s.ta->close_session(s.ta_ctx);
    }
    s.live = false;
}

int isTeeDevice(const char *path, bool *privileged, uint32_t *number) {
    if (path == nullptr || strncmp(path, "/dev/tee", 8) != 0) {
        return 0;
    }
    const char *p = path + 8;
    *privileged = strncmp(p, "priv", 4) == 0;
    if (*privileged) {
        p += 4;
    }
    if (*p < '0' || *p > '9') {
        return 0;
    }
    char *end = nullptr;
    const unsigned long n = strtoul(p, &end, 10);
    if (*end != '\0') {
        return 0;
    }
    *number = static_cast<uint32_t>(n);
    return 1;
}

int openDevice(const char *path, int flags) {
    bool privileged = false;
    uint32_t number = 0;
    if (isTeeDevice(path, &privileged, &number) == 0) {
        return -2; // not ours
    }
    Lock lock;
    ++g_balance.syscalls;
    TeeDrvRecord &r = begin(TEE_DRV_OPEN, 0);
    r.device = number;
    r.privileged = privileged ? 1u : 0u;
    if (number != 0u) {
        return refuse(r, ENOENT, "no such device");
    }
    if (const Failure *f = armedFailure(TEE_DRV_OPEN, 0)) {
        return refuse(r, f->error, "failure injected");
    }
    if (privileged && g_supplicant_open) {
        return refuse(r, EBUSY, "the supplicant's device is open already");
    }
    Context *slot = nullptr;
    for (Context &c : g_contexts) {
        if (!c.live) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) {
        return refuse(r, ENOMEM, "too many contexts");
    }
    // A descriptor of its own that nothing else answers to.
    const int fd = real().open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        return refuse(r, errno, "cannot open /dev/null");
    }
    slot->live = true;
    slot->id = g_next_context++;
    slot->fd = fd;
    slot->privileged = privileged;
    r.context = slot->id;
    if (privileged) {
        g_supplicant_open = true;
    } else {
        ++g_balance.contexts_opened;
    }
    return fd;
}

void closeContext(Context &c) {
    TeeDrvRecord &r = begin(TEE_DRV_CLOSE, c.id);
    r.privileged = c.privileged ? 1u : 0u;
    for (Session &s : g_sessions) {
        if (s.live && s.context == c.id) {
            closeSession(s);
            ++g_balance.sessions_dropped;
        }
    }
    if (c.privileged) {
        g_supplicant_open = false;
    } else {
        ++g_balance.contexts_closed;
    }
    c.live = false;
}

int versionIoctl(const Context &c, void *arg) {
    TeeDrvRecord &r = begin(TEE_DRV_VERSION, c.id);
    if (const Failure *f = armedFailure(TEE_DRV_VERSION, 0)) {
        return refuse(r, f->error, "failure injected");
    }
    if (!readable(arg, sizeof(tee_ioctl_version_data))) {
        return refuse(r, EFAULT, "argument not readable");
    }
    tee_ioctl_version_data v;
    v.impl_id = g_impl_id;
    v.impl_caps = TEE_OPTEE_CAP_TZ;
    v.gen_caps =
        c.privileged ? (TEE_GEN_CAP_GP | TEE_GEN_CAP_PRIVILEGED | (g_caps & TEE_GEN_CAP_REG_MEM)) : g_caps;
    memcpy(arg, &v, sizeof v);
    return 0;
}

Shm *newShm() {
    for (Shm &s : g_shm) {
        if (!s.live) {
            memset(&s, 0, sizeof s);
            return &s;
        }
    }
    return nullptr;
}

int memfd(const char *name) { return static_cast<int>(syscall(SYS_memfd_create, name, MFD_CLOEXEC)); }

int shmAllocIoctl(const Context &c, void *arg) {
    TeeDrvRecord &r = begin(TEE_DRV_SHM_ALLOC, c.id);
    if (!readable(arg, sizeof(tee_ioctl_shm_alloc_data))) {
        return refuse(r, EFAULT, "argument not readable");
    }
    tee_ioctl_shm_alloc_data d;
    memcpy(&d, arg, sizeof d);
    r.size = d.size;
    if (const Failure *f = armedFailure(TEE_DRV_SHM_ALLOC, 0)) {
        return refuse(r, f->error, "failure injected");
    }
    if (d.flags != 0u) {
        return refuse(r, EINVAL, "nonzero flags");
    }
    if (d.size == 0u) {
        return refuse(r, EINVAL, "size 0");
    }
    if (d.size > kMaxShmSize) {
        return refuse(r, ENOMEM, "larger than the pool");
    }
    Shm *s = newShm();
    if (s == nullptr) {
        return refuse(r, ENOMEM, "too many shared-memory objects");
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (static_cast<size_t>(d.size) + page - 1u) / page * page;
    const int fd = memfd("tee_shm");
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(pages)) != 0) {
        const int e = errno;
        if (fd >= 0) {
            real().close(fd);
        }
        return refuse(r, e, "memfd");
    }
    void *view = real().mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        real().close(fd);
        return refuse(r, e, "mmap of the driver's view");
    }
    s->live = true;
    s->id = g_next_shm++;
    s->context = c.id;
    s->fd = fd;
    s->allocated = true;
    s->view = static_cast<unsigned char *>(view);
    s->size = d.size;
    s->mapped_size = pages;
    ++g_balance.shm_created;
    d.id = s->id;
    d.flags = 0;
    memcpy(arg, &d, sizeof d);
    r.shm_id = s->id;
    r.address = view;
    return fd;
}

int shmRegisterIoctl(const Context &c, void *arg) {
    TeeDrvRecord &r = begin(TEE_DRV_SHM_REGISTER, c.id);
    if (!readable(arg, sizeof(tee_ioctl_shm_register_data))) {
        return refuse(r, EFAULT, "argument not readable");
    }
    tee_ioctl_shm_register_data d;
    memcpy(&d, arg, sizeof d);
    r.size = d.length;
    r.address = userPointer(d.addr);
    if (const Failure *f = armedFailure(TEE_DRV_SHM_REGISTER, 0)) {
        return refuse(r, f->error, "failure injected");
    }
    if ((g_caps & TEE_GEN_CAP_REG_MEM) == 0u) {
        return refuse(r, EINVAL, "registration without TEE_GEN_CAP_REG_MEM");
    }
    if (d.flags != 0u) {
        return refuse(r, EINVAL, "nonzero flags");
    }
    if (d.length == 0u || d.length > kMaxShmSize) {
        return refuse(r, EINVAL, "length 0 or too large");
    }
    void *addr = userPointer(d.addr);
    if (!readable(addr, static_cast<size_t>(d.length))) {
        return refuse(r, EFAULT, "memory not mapped");
    }
    Shm *s = newShm();
    if (s == nullptr) {
        return refuse(r, ENOMEM, "too many shared-memory objects");
    }
    const int fd = memfd("tee_shm_registered");
    if (fd < 0) {
        return refuse(r, errno, "memfd");
    }
    s->live = true;
    s->id = g_next_shm++;
    s->context = c.id;
    s->fd = fd;
    s->allocated = false;
    s->view = static_cast<unsigned char *>(addr);
    s->size = d.length;
    ++g_balance.shm_created;
    d.id = s->id;
    d.flags = 0;
    memcpy(arg, &d, sizeof d);
    r.shm_id = s->id;
    return fd;
}

// The buffer descriptor of an open or invoke, checked as the kernel does;
// returns the argument or nullptr with errno set in the record.
unsigned char *argument(TeeDrvRecord &r, void *ubuf, size_t fixed, int *rc) {
    if (!readable(ubuf, sizeof(tee_ioctl_buf_data))) {
        *rc = refuse(r, EFAULT, "buffer descriptor not readable");
        return nullptr;
    }
    tee_ioctl_buf_data buf;
    memcpy(&buf, ubuf, sizeof buf);
    if (buf.buf_len > TEE_MAX_ARG_SIZE || buf.buf_len < fixed) {
        *rc = refuse(r, EINVAL, "argument length outside the kernel's bounds");
        return nullptr;
    }
    unsigned char *a = static_cast<unsigned char *>(userPointer(buf.buf_ptr));
    if (!readable(a, static_cast<size_t>(buf.buf_len))) {
        *rc = refuse(r, EFAULT, "argument not readable");
        return nullptr;
    }
    uint32_t num_params = 0;
    // num_params is the last fixed field of both arguments.
    memcpy(&num_params, a + fixed - sizeof num_params, sizeof num_params);
    if (fixed + sizeof(tee_ioctl_param) * static_cast<uint64_t>(num_params) != buf.buf_len) {
        *rc = refuse(r, EINVAL, "num_params does not match the argument length");
        return nullptr;
    }
    return a;
}

struct Params {
    uint32_t types;
    TEEC_Parameter p[4];
};

// A memory reference: NULL (with the capability), or inside an object of
// this context. 0, or the errno with the problem written.
int memoryOf(TeeDrvRecord &r, uint32_t context, uint32_t i, const tee_ioctl_param &q, void **memory) {
    *memory = nullptr;
    if (q.c == TEE_MEMREF_NULL) {
        if ((g_caps & TEE_GEN_CAP_MEMREF_NULL) == 0u) {
            snprintf(r.problem, sizeof r.problem,
                     "parameter %u: NULL reference without TEE_GEN_CAP_MEMREF_NULL", i);
            return EINVAL;
        }
        return 0;
    }
    const Shm *s = shmOfId(context, q.c);
    if (s == nullptr) {
        snprintf(r.problem, sizeof r.problem, "parameter %u: shared memory %llu is not this context's", i,
                 static_cast<unsigned long long>(q.c));
        return EINVAL;
    }
    if (q.a + q.b < q.a || q.a + q.b > s->size) {
        snprintf(r.problem, sizeof r.problem,
                 "parameter %u: offset %llu + size %llu outside the object of %llu", i,
                 static_cast<unsigned long long>(q.a), static_cast<unsigned long long>(q.b),
                 static_cast<unsigned long long>(s->size));
        return EINVAL;
    }
    *memory = s->view + q.a;
    return 0;
}

// params_from_user: the parameters for the trusted application, or an
// errno (nonzero) for the ioctl; *beyond is set when a fifth or later one
// is used (the TEE refuses those).
// ip: the parameters as the caller's buffer holds them, read and written
// by copy (the buffer need not be aligned for them).
int decodeParams(TeeDrvRecord &r, uint32_t context, const unsigned char *ip, uint32_t n, Params &out,
                 bool *beyond) {
    memset(&out, 0, sizeof out);
    *beyond = false;
    r.num_params = n;
    for (uint32_t i = 0; i < n; ++i) {
        tee_ioctl_param q;
        memcpy(&q, ip + i * sizeof q, sizeof q);
        if (i < 4u) {
            r.attr[i] = q.attr;
            r.a[i] = q.a;
            r.b[i] = q.b;
            r.c[i] = q.c;
        }
        if ((q.attr & ~static_cast<uint64_t>(TEE_IOCTL_PARAM_ATTR_MASK)) != 0u) {
            snprintf(r.problem, sizeof r.problem, "parameter %u: attribute 0x%llx outside the mask", i,
                     static_cast<unsigned long long>(q.attr));
            return EINVAL;
        }
        const uint64_t type = q.attr & TEE_IOCTL_PARAM_ATTR_TYPE_MASK;
        void *memory = nullptr;
        switch (type) {
        case TEE_IOCTL_PARAM_ATTR_TYPE_NONE:
            continue;
        case TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_INPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_OUTPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_INOUT:
            if (i < 4u) {
                out.p[i].value.a = static_cast<uint32_t>(q.a);
                out.p[i].value.b = static_cast<uint32_t>(q.b);
            }
            break;
        case TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_OUTPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INOUT:
            if (const int bad = memoryOf(r, context, i, q, &memory)) {
                return bad;
            }
            if (i < 4u) {
                r.memory[i] = memory;
                out.p[i].tmpref.buffer = memory;
                out.p[i].tmpref.size = static_cast<size_t>(q.b);
            }
            break;
        default:
            snprintf(r.problem, sizeof r.problem, "parameter %u: unknown type %llu", i,
                     static_cast<unsigned long long>(type));
            return EINVAL;
        }
        if (i < 4u) {
            // The ioctl's types are the TEE Client API's numbers.
            out.types |= static_cast<uint32_t>(type) << (4u * i);
        } else {
            *beyond = true;
        }
    }
    return 0;
}

// params_to_user: output values and the sizes the trusted application
// reports, whatever they are.
void encodeParams(TeeDrvRecord &r, unsigned char *ip, uint32_t n, const Params &in) {
    for (uint32_t i = 0; i < n && i < 4u; ++i) {
        tee_ioctl_param q;
        memcpy(&q, ip + i * sizeof q, sizeof q);
        const uint64_t type = q.attr & TEE_IOCTL_PARAM_ATTR_TYPE_MASK;
        if (type == TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_OUTPUT || type == TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_INOUT) {
            q.a = in.p[i].value.a;
            q.b = in.p[i].value.b;
            q.c = 0;
        } else if (type == TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_OUTPUT ||
                   type == TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INOUT) {
            q.b = in.p[i].tmpref.size;
        }
        r.a_out[i] = q.a;
        r.b_out[i] = q.b;
        memcpy(ip + i * sizeof q, &q, sizeof q);
    }
}

// What the kernel copies back to the caller's argument of an open or a
// command: the parameters, then the result and its origin.
template <typename Arg>
int answer(TeeDrvRecord &r, unsigned char *a, Arg &arg, const Params &params, uint32_t ret, uint32_t origin) {
    encodeParams(r, a + sizeof arg, arg.num_params, params);
    arg.ret = ret;
    arg.ret_origin = origin;
    r.ret = ret;
    r.ret_origin = origin;
    memcpy(a, &arg, sizeof arg);
    return 0;
}

int openSessionIoctl(const Context &c, void *ubuf) {
    TeeDrvRecord &r = begin(TEE_DRV_OPEN_SESSION, c.id);
    int rc = 0;
    unsigned char *a = argument(r, ubuf, sizeof(tee_ioctl_open_session_arg), &rc);
    if (a == nullptr) {
        return rc;
    }
    tee_ioctl_open_session_arg arg;
    memcpy(&arg, a, sizeof arg);
    memcpy(r.uuid, arg.uuid, sizeof r.uuid);
    r.login = arg.clnt_login;
    r.cancel_id = arg.cancel_id;
    unsigned char *ip = a + sizeof arg;
    Params params;
    bool beyond = false;
    const int bad = decodeParams(r, c.id, ip, arg.num_params, params, &beyond);
    if (c.privileged) {
        return refuse(r, EINVAL, "the supplicant's device opens no session");
    }
    if (bad != 0) {
        return refuse(r, bad, r.problem);
    }
    if (arg.clnt_login >= TEE_IOCTL_LOGIN_REE_KERNEL_MIN &&
        arg.clnt_login <= TEE_IOCTL_LOGIN_REE_KERNEL_MAX) {
        return refuse(r, EPERM, "login reserved for the kernel");
    }
    const Failure *f = armedFailure(TEE_DRV_OPEN_SESSION, 0);
    if (f != nullptr && !f->tee_result) {
        return refuse(r, f->error, "failure injected");
    }
    uint32_t ret = kTeeSuccess;
    uint32_t origin = kOriginTrustedApp;
    Session *slot = nullptr;
    const TeeSimTa *ta = findTa(arg.uuid);
    if (f != nullptr) {
        ret = f->result;
        origin = f->origin != 0u ? f->origin : kOriginTee;
    } else if (beyond) {
        ret = kBadParameters;
        origin = kOriginTee;
    } else if (ta == nullptr) {
        ret = kItemNotFound;
        origin = kOriginTee;
    } else {
        for (Session &s : g_sessions) {
            if (!s.live) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            return refuse(r, ENOMEM, "too many sessions");
        }
        void *ta_ctx = nullptr;
        ret = ta->open_session(params.types, params.p, &ta_ctx);
        if (ret == kTeeSuccess) {
            slot->live = true;
            slot->id = g_next_session++;
            slot->context = c.id;
            slot->ta = ta;
            slot->ta_ctx = ta_ctx;
            slot->dead = false;
            arg.session = slot->id;
            r.session = slot->id;
            ++g_balance.sessions_opened;
        }
    }
    return answer(r, a, arg, params, ret, origin);
}

int invokeIoctl(const Context &c, void *ubuf) {
    TeeDrvRecord &r = begin(TEE_DRV_INVOKE, c.id);
    ++g_balance.invokes;
    int rc = 0;
    unsigned char *a = argument(r, ubuf, sizeof(tee_ioctl_invoke_arg), &rc);
    if (a == nullptr) {
        return rc;
    }
    tee_ioctl_invoke_arg arg;
    memcpy(&arg, a, sizeof arg);
    r.func = arg.func;
    r.session = arg.session;
    r.cancel_id = arg.cancel_id;
    unsigned char *ip = a + sizeof arg;
    Params params;
    bool beyond = false;
    const int bad = decodeParams(r, c.id, ip, arg.num_params, params, &beyond);
    if (bad != 0) {
        return refuse(r, bad, r.problem);
    }
    Session *s = sessionOf(c.id, arg.session);
    if (s == nullptr) {
        return refuse(r, EINVAL, "no such session in this context");
    }
    const Failure *f = armedFailure(TEE_DRV_INVOKE, arg.func);
    if (f != nullptr && !f->tee_result) {
        return refuse(r, f->error, "failure injected");
    }
    uint32_t ret = kTeeSuccess;
    uint32_t origin = kOriginTrustedApp;
    if (s->dead) {
        ret = kTargetDead;
        origin = kOriginTee;
    } else if (f != nullptr) {
        ret = f->result;
        origin = f->origin != 0u ? f->origin : kOriginTrustedApp;
        if (ret == kTargetDead) {
            s->dead = true;
            origin = f->origin != 0u ? f->origin : kOriginTee;
        }
    } else if (beyond) {
        ret = kBadParameters;
        origin = kOriginTee;
    } else {
        ret = s->ta->invoke_command(s->ta_ctx, arg.func, params.types, params.p);
    }
    return answer(r, a, arg, params, ret, origin);
}

int closeSessionIoctl(const Context &c, void *uarg) {
    TeeDrvRecord &r = begin(TEE_DRV_CLOSE_SESSION, c.id);
    if (!readable(uarg, sizeof(tee_ioctl_close_session_arg))) {
        return refuse(r, EFAULT, "argument not readable");
    }
    tee_ioctl_close_session_arg arg;
    memcpy(&arg, uarg, sizeof arg);
    r.session = arg.session;
    if (const Failure *f = armedFailure(TEE_DRV_CLOSE_SESSION, 0)) {
        return refuse(r, f->error, "failure injected");
    }
    Session *s = sessionOf(c.id, arg.session);
    if (s == nullptr) {
        return refuse(r, EINVAL, "no such session in this context");
    }
    closeSession(*s);
    ++g_balance.sessions_closed;
    return 0;
}

int cancelIoctl(const Context &c, void *uarg) {
    TeeDrvRecord &r = begin(TEE_DRV_CANCEL, c.id);
    if (!readable(uarg, sizeof(tee_ioctl_cancel_arg))) {
        return refuse(r, EFAULT, "argument not readable");
    }
    tee_ioctl_cancel_arg arg;
    memcpy(&arg, uarg, sizeof arg);
    r.session = arg.session;
    r.cancel_id = arg.cancel_id;
    if (const Failure *f = armedFailure(TEE_DRV_CANCEL, 0)) {
        return refuse(r, f->error, "failure injected");
    }
    // Every command has ended when its ioctl returns: nothing to cancel.
    return 0;
}

int deviceIoctl(const Context &c, unsigned long request, void *arg) {
    switch (request) {
    case TEE_IOC_VERSION:
        return versionIoctl(c, arg);
    case TEE_IOC_SHM_ALLOC:
        return shmAllocIoctl(c, arg);
    case TEE_IOC_SHM_REGISTER:
        return shmRegisterIoctl(c, arg);
    case TEE_IOC_OPEN_SESSION:
        return openSessionIoctl(c, arg);
    case TEE_IOC_INVOKE:
        if (c.privileged) {
            TeeDrvRecord &r = begin(TEE_DRV_INVOKE, c.id);
            return refuse(r, EINVAL, "the supplicant's device invokes nothing");
        }
        return invokeIoctl(c, arg);
    case TEE_IOC_CLOSE_SESSION:
        return closeSessionIoctl(c, arg);
    case TEE_IOC_CANCEL:
        return cancelIoctl(c, arg);
    default:
        errno = EINVAL;
        return -1;
    }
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
[[noreturn]] void badSetting(const char *name, const char *value) {
    fprintf(stderr, "teedrv: cannot read %s=%s\n", name, value);
    exit(2);
}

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
    const char *block = getenv("TEE_SIM_BLOCK_OPEN");
    if (block != nullptr && *block != '\0') {
        if (strcmp(block, "1") == 0) {
            tee_drv_block_opens(1);
        } else if (strcmp(block, "0") != 0) {
            badSetting("TEE_SIM_BLOCK_OPEN", block);
        }
    }
    const char *fail = getenv("TEE_SIM_FAIL");
    if (fail == nullptr || *fail == '\0') {
        return;
    }
    for (const char *item = fail;;) {
        const size_t len = strcspn(item, ",");
        tee_sim_shared::FailItem f;
        if (!tee_sim_shared::readFailItem(item, len, &f) || armFromSetting(f) != 0) {
            badSetting("TEE_SIM_FAIL", fail);
        }
        if (item[len] == '\0') {
            break;
        }
        item += len + 1;
    }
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
    Dl_info self;
    memset(&self, 0, sizeof self);
    size_t folder = 0;
    const char *self_path = "";
    if (dladdr(reinterpret_cast<void *>(&load), &self) != 0 && self.dli_fname != nullptr) {
        self_path = self.dli_fname;
        const char *slash = strrchr(self_path, '/');
        folder = slash != nullptr ? static_cast<size_t>(slash - self_path) + 1u : 0u;
    }
    for (const char *name = TEEDRV_TA_LIBRARIES; *name != '\0';) {
        const size_t len = strcspn(name, ":");
        char path[4096];
        if (len != 0u && folder + len < sizeof path) {
            memcpy(path, self_path, folder);
            memcpy(path + folder, name, len);
            path[folder + len] = '\0';
            if (dlopen(path, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
                fprintf(stderr, "teedrv: cannot load the trusted application %s: %s\n", path, dlerror());
            }
        }
        name += len;
        if (*name == ':') {
            ++name;
        }
    }
}

// The mode argument of an open, there only when the call may create a file.
mode_t modeArgument(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int))
                                                                      : 0;
}

enum class OpenForm { Open, OpenAt };

// Every form of open: a TEE node is played here (for openat, named by its
// absolute path, which ignores the folder); anything else goes on to the C
// library's call of the same form, with the large-file flag of the 64 forms.
int openPlayed(OpenForm form, int dirfd, const char *path, int flags, mode_t mode, int extraFlags = 0) {
    if (form == OpenForm::Open || path[0] == '/') {
        const int fd = openDevice(path, flags);
        if (fd != -2) {
            return fd;
        }
    }
    return form == OpenForm::Open ? real().open(path, flags | extraFlags, mode)
                                  : real().openat(dirfd, path, flags | extraFlags, mode);
}

} // namespace

// ---- the interposed C library functions ----

TEEDRV_EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openPlayed(OpenForm::Open, AT_FDCWD, path, flags, mode);
}

TEEDRV_EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openPlayed(OpenForm::Open, AT_FDCWD, path, flags, mode, O_LARGEFILE);
}

TEEDRV_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openPlayed(OpenForm::OpenAt, dirfd, path, flags, mode);
}

TEEDRV_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openPlayed(OpenForm::OpenAt, dirfd, path, flags, mode, O_LARGEFILE);
}

TEEDRV_EXPORT int close(int fd) {
    {
        Lock lock;
        if (Context *c = contextOfFd(fd)) {
            ++g_balance.syscalls;
            closeContext(*c);
        } else if (Shm *s = shmOfFd(fd)) {
            ++g_balance.syscalls;
            // Registered memory goes with its descriptor; allocated memory
            // lives on while the caller maps it (the driver's own view
            // keeps it).
            s->fd = -1;
            if (s->allocated) {
                dropShmIfUnused(*s);
            } else {
                freeShm(*s);
            }
        }
    }
    return real().close(fd);
}

// Without tee-supplicant, the kernel's open of a trusted application that
// must be loaded waits uninterruptibly until a supplicant starts: no caught
// signal ends it, only SIGKILL. While opens block, each TEE_IOC_OPEN_SESSION
// waits here, outside the driver's lock, with every catchable signal held
// back (they arrive once it returns).
namespace {
tee_sim_shared::OpenGate g_open_gate;

bool isDevice(int fd) {
    Lock lock;
    return contextOfFd(fd) != nullptr;
}
} // namespace

namespace {

int ioctlPlayed(IoctlFn forward, int fd, unsigned long request, void *arg) {
    if (request == TEE_IOC_OPEN_SESSION && isDevice(fd)) {
        g_open_gate.Pass();
    }
    {
        Lock lock;
        if (const Context *c = contextOfFd(fd)) {
            ++g_balance.syscalls;
            return deviceIoctl(*c, request, arg);
        }
    }
    return forward(fd, request, arg);
}

} // namespace

TEEDRV_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctlPlayed(real().ioctl, fd, request, arg);
}

// A 32-bit program built with 64-bit time_t calls this instead of ioctl
// (its C library headers redirect it), for the TEE's ioctls too. Elsewhere
// the C library has none and nothing calls it.
TEEDRV_EXPORT int ioctlTime64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
TEEDRV_EXPORT int ioctlTime64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const Real &r = real();
    return ioctlPlayed(r.ioctlTime64 != nullptr ? r.ioctlTime64 : r.ioctl, fd, request, arg);
}

namespace {

// The TEE's own descriptors: the device maps nothing, allocated shared
// memory maps whole from offset 0. *ours false: no TEE descriptor, the
// caller hands the call on.
void *mapTee(void *addr, size_t len, int prot, int flags, int fd, off64_t offset, bool *ours) {
    Lock lock;
    *ours = true;
    if (contextOfFd(fd) != nullptr) {
        ++g_balance.syscalls;
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (Shm *s = shmOfFd(fd)) {
        ++g_balance.syscalls;
        if (!s->allocated || offset != 0 || len == 0u || len > s->mapped_size || s->user_map != nullptr) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        void *p = real().mmap(addr, len, prot, flags, fd, 0);
        if (p != MAP_FAILED) {
            s->user_map = p;
            s->user_len = len;
        }
        return p;
    }
    *ours = false;
    return MAP_FAILED;
}

} // namespace

TEEDRV_EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    bool ours = false;
    void *p = mapTee(addr, len, prot, flags, fd, offset, &ours);
    return ours ? p : real().mmap(addr, len, prot, flags, fd, offset);
}

TEEDRV_EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset) {
    bool ours = false;
    void *p = mapTee(addr, len, prot, flags, fd, offset, &ours);
    return ours ? p : real().mmap64(addr, len, prot, flags, fd, offset);
}

TEEDRV_EXPORT int munmap(void *addr, size_t len) {
    const int rc = real().munmap(addr, len);
    if (rc == 0) {
        Lock lock;
        for (Shm &s : g_shm) {
            if (s.live && s.allocated && s.user_map == addr) {
                ++g_balance.syscalls;
                s.user_map = nullptr;
                dropShmIfUnused(s);
            }
        }
    }
    return rc;
}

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
    Lock lock;
    uint32_t n = 0;
    for (const Context &c : g_contexts) {
        n += c.live && !c.privileged ? 1u : 0u;
    }
    return n;
}
TEEDRV_EXPORT uint32_t tee_drv_open_sessions(void) {
    Lock lock;
    uint32_t n = 0;
    for (const Session &s : g_sessions) {
        n += s.live ? 1u : 0u;
    }
    return n;
}
TEEDRV_EXPORT uint32_t tee_drv_live_shm(void) {
    Lock lock;
    uint32_t n = 0;
    for (const Shm &s : g_shm) {
        n += s.live ? 1u : 0u;
    }
    return n;
}
