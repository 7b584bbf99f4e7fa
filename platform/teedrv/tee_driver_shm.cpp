// SPDX-License-Identifier: BSD-2-Clause
// The TEE driver stand-in's shared memory: TEE_IOC_SHM_ALLOC and
// TEE_IOC_SHM_REGISTER, and the objects' lives.
#include "tee_driver_internal.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace teedrv;

namespace {

int32_t g_next_shm = 1;

Shm *newShm() {
    Shm *s = freeEntry(g_shm);
    if (s != nullptr) {
        // Wipes what an earlier object left in the slot. A registration relies on this, as it sets
        // neither mapped_size nor user_map itself.
        memset(s, 0, sizeof *s);
    }
    return s;
}

int memfd(const char *name) { return static_cast<int>(syscall(SYS_memfd_create, name, MFD_CLOEXEC)); }

// The end of an allocation and a registration: the object live in context
// c with descriptor fd, its id handed back in the caller's argument (flags
// 0) and in the record; the descriptor is the ioctl's answer.
template <typename Data> int madeShm(TeeDrvRecord &r, const Context &c, Shm &s, int fd, Data &d, void *arg) {
    s.live = true;
    s.id = g_next_shm++;
    s.context = c.id;
    s.fd = fd;
    ++g_balance.shm_created;
    d.id = s.id;
    d.flags = 0;
    memcpy(arg, &d, sizeof d);
    r.shm_id = s.id;
    return fd;
}

} // namespace

namespace teedrv {

Shm g_shm[kMaxShm];

Shm *shmOfId(uint32_t context, uint64_t id) {
    for (Shm &s : g_shm) {
        // The id goes through uint32_t so that a negative one is not sign-extended: -1 compares as
        // 0xffffffff. An id of another context is not found.
        if (s.live && static_cast<uint64_t>(static_cast<uint32_t>(s.id)) == id && s.context == context) {
            return &s;
        }
    }
    return nullptr;
}

void freeShm(Shm &s) {
    // Only an allocation's view was mapped here; a registration's view is the caller's memory and
    // must stay mapped.
    if (s.allocated && s.view != nullptr) {
        real().munmap(s.view, s.mapped_size);
    }
    s.live = false;
    ++g_balance.shm_freed;
}

// An allocated object lives while its descriptor is open or it is mapped.
void dropShmIfUnused(Shm &s) {
    // The slot's fd must already be negative when its descriptor has gone, since 0 counts as open.
    if (s.fd < 0 && s.user_map == nullptr) {
        freeShm(s);
    }
}

int shmAllocIoctl(const Context &c, void *arg) {
    TeeDrvRecord &r = begin(TEE_DRV_SHM_ALLOC, c.id);
    tee_ioctl_shm_alloc_data d;
    if (!argumentIn(r, arg, &d)) {
        return -1;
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
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192. The
    // object's size stays 5000, and mapped_size keeps 8192 for munmap.
    const size_t pages = (static_cast<size_t>(d.size) + page - 1u) / page * page;
    const int fd = memfd("tee_shm");
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(pages)) != 0) {
        // Saved first, because close may change errno.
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
    s->allocated = true;
    s->view = static_cast<unsigned char *>(view);
    s->size = d.size;
    s->mapped_size = pages;
    r.address = view;
    return madeShm(r, c, *s, fd, d, arg);
}

int shmRegisterIoctl(const Context &c, void *arg) {
    TeeDrvRecord &r = begin(TEE_DRV_SHM_REGISTER, c.id);
    tee_ioctl_shm_register_data d;
    if (!argumentIn(r, arg, &d)) {
        return -1;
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
    // This memfd keeps its length of 0: it only supplies a descriptor, and the data stays at the
    // caller's address.
    const int fd = memfd("tee_shm_registered");
    if (fd < 0) {
        return refuse(r, errno, "memfd");
    }
    s->allocated = false;
    s->view = static_cast<unsigned char *>(addr);
    s->size = d.length;
    return madeShm(r, c, *s, fd, d, arg);
}
} // namespace teedrv
