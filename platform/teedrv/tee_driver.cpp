// SPDX-License-Identifier: BSD-2-Clause
/*
 * Stand-in for the Linux TEE driver (tee_drv_sim.h says what it plays and
 * how to load it). It sits below a real TEE client: the client's open,
 * ioctl, mmap and close calls on the TEE devices land here, are checked as
 * the kernel's TEE subsystem checks them, and each session open and
 * command goes to the simulated trusted application, which registers
 * itself through tee_sim_ta.h as it does with the stand-in client.
 */
#include "tee_driver_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace teedrv;

namespace {

Real g_real;

// RTLD_NEXT starts the search after this library, so it finds the C library's function and not the
// interposer of the same name. A name found nowhere leaves fn null, which the __ioctl_time64
// caller tests for.
template <typename T> void resolve(T &fn, const char *name) {
    // A function pointer from dlsym's object pointer: POSIX allows it.
    void *sym = dlsym(RTLD_NEXT, name);
    memcpy(&fn, &sym, sizeof fn);
}

// open64 and openat64 are not looked up: openPlayed reaches them through the plain forms by adding
// O_LARGEFILE.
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

uint32_t g_next_context = 1;
bool g_supplicant_open = false;

// The live entry of a table (contexts, shared memory) that owns descriptor fd.
template <typename Entry, size_t N> Entry *liveOfFd(Entry (&table)[N], int fd) {
    // A live shared-memory object keeps fd -1 once its descriptor is closed. Without this test, an
    // anonymous mmap, which passes -1, would be taken for that object.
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

// Splits the name into kind and number: "/dev/tee0" gives 0, "/dev/teepriv0" gives 0 and
// privileged. Numbers other than 0 are accepted here too, so that openDevice can answer ENOENT
// instead of passing them to the real system.
int isTeeDevice(const char *path, bool *privileged, uint32_t *number) {
    if (path == nullptr || strncmp(path, "/dev/tee", 8) != 0) {
        return 0;
    }
    const char *p = path + 8;
    *privileged = strncmp(p, "priv", 4) == 0;
    if (*privileged) {
        p += 4;
    }
    // Tested before strtoul, which would also take leading spaces or a sign, as in "/dev/tee-1".
    if (*p < '0' || *p > '9') {
        return 0;
    }
    char *end = nullptr;
    const unsigned long n = strtoul(p, &end, 10);
    // Text after the digits means another file, such as "/dev/tee0x", which goes to the C library.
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
    Context *slot = freeEntry(g_contexts);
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

// Ends the context's sessions but leaves its shared memory, which goes by its own descriptors and
// mappings. The descriptor itself is closed by the interposed close, after this.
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
    // The supplicant's device adds the privileged bit and takes over REG_MEM alone from the
    // current capabilities, so it does not report NULL references. A client's device reports
    // g_caps as it stands.
    v.gen_caps =
        c.privileged ? (TEE_GEN_CAP_GP | TEE_GEN_CAP_PRIVILEGED | (g_caps & TEE_GEN_CAP_REG_MEM)) : g_caps;
    memcpy(arg, &v, sizeof v);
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
        // Refused before the argument is looked at. A session open on this device goes further:
        // openSessionIoctl reads the argument first and then refuses.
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

// The mode argument of an open, there only when the call may create a file.
mode_t modeArgument(int flags, va_list ap) {
    // O_TMPFILE consists of several bits and shares one with O_DIRECTORY, so the whole mask is
    // compared. Testing for a single bit would read a mode that a plain open of a directory never
    // passed.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int))
                                                                      : 0;
}

enum class OpenForm { Open, OpenAt };

// Every form of open: a TEE node is played here (for openat, named by its
// absolute path, which ignores the folder); anything else goes on to the C
// library's call of the same form, with the large-file flag of the 64 forms.
int openPlayed(OpenForm form, int dirfd, const char *path, int flags, mode_t mode, int extraFlags = 0) {
    // A relative path given to openat goes straight to the C library; a relative path given to
    // open fails the name test in openDevice and ends up there as well.
    if (form == OpenForm::Open || path[0] == '/') {
        const int fd = openDevice(path, flags);
        if (fd != -2) {
            return fd;
        }
    }
    // One looked-up function serves both the plain and the 64 form, since O_LARGEFILE is what sets
    // them apart.
    return form == OpenForm::Open ? real().open(path, flags | extraFlags, mode)
                                  : real().openat(dirfd, path, flags | extraFlags, mode);
}

} // namespace

namespace teedrv {

// Interposed calls can arrive from other libraries' constructors before load() has run, so each
// user comes through here and the first one does the lookups.
const Real &real() {
    pthread_once(&g_resolved, resolveAll);
    return g_real;
}

pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

Context g_contexts[kMaxContexts];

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
    // A length of 0 is checked as one byte, so the pointer itself must still lie in mapped memory.
    const size_t span = len == 0u ? 1u : len;
    // Rejects a range that wraps past the end of the address space, for which the loop below would
    // test the wrong pages.
    if (at + span < at) {
        return false;
    }
    // From the page that holds p, one byte of each page up to the end.
    const size_t offset = at & (page - 1u);
    const char *first = static_cast<const char *>(p) - offset;
    unsigned char vec[1];
    // With 4096-byte pages, a start 4000 bytes into its page and a length of 200 give offset +
    // span = 4200, so steps 0 and 4096 test both pages that the range touches.
    for (size_t step = 0; step < offset + span; step += page) {
        // mincore fails for a page that is not mapped, where touching it would kill the program.
        // Its answer about residency in vec is not needed.
        if (mincore(const_cast<char *>(first + step), 1, vec) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace teedrv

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
namespace teedrv {

tee_sim_shared::OpenGate g_open_gate;
} // namespace teedrv

namespace {

// Takes the lock for the lookup alone, so that it is free again before a session open starts to
// wait at the gate.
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
