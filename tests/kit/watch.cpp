// SPDX-License-Identifier: BSD-2-Clause
#include "watch.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <atomic>
#include <thread>

#include "harness.h"
#define VT_LIBRARY_CLOCK_HELPERS_ONLY // clock_gettime is defined here
#include "library_clock.h"

#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#endif
#endif

namespace vt {
namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_allocations{0};
std::atomic<int> g_libraryClockReads{0};
std::atomic<int> g_trapped{0};
constexpr int kTrappedKept = 16;
std::atomic<long> g_trappedNumbers[kTrappedKept];

void countAllocation() {
    if (g_watching.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// --- which calls come from the library ------------------------------------

struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};
Range g_library; // the test build of the library, once it is found

// The object that holds the library's DecryptAddCodecPattern, whatever the
// copy's file is called.
int findLibrary(struct dl_phdr_info *info, size_t /*size*/, void *data) {
    const char *file = static_cast<const char *>(data);
    if (info->dlpi_name == nullptr || file == nullptr || strcmp(info->dlpi_name, file) != 0) {
        return 0;
    }
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const uintptr_t b = static_cast<uintptr_t>(info->dlpi_addr + ph.p_vaddr);
        const uintptr_t e = b + static_cast<uintptr_t>(ph.p_memsz);
        g_library.begin = g_library.begin == 0 || b < g_library.begin ? b : g_library.begin;
        g_library.end = e > g_library.end ? e : g_library.end;
    }
    return 1;
}

bool fromLibrary(const void *returnAddress) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(returnAddress);
    return a >= g_library.begin && a < g_library.end;
}

void noteClockRead(const void *returnAddress) {
    if (g_watching.load(std::memory_order_relaxed) && fromLibrary(returnAddress)) {
        g_libraryClockReads.fetch_add(1, std::memory_order_relaxed);
    }
}

// The next definition of a function: libc's (or a sanitizer's).
template <typename F> F next(F *cached, const char *name) {
    if (*cached == nullptr) {
        *cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    }
    return *cached;
}

using ClockGettime = int (*)(clockid_t, struct timespec *);
using Gettimeofday = int (*)(struct timeval *, void *);
using Time = time_t (*)(time_t *);
ClockGettime g_clockGettime;
Gettimeofday g_gettimeofday;
Time g_time;

// Resolved before any case runs, so that nothing is looked up while
// watching; the interposers below also resolve on first use, in case a
// clock is read before this runs.
struct Resolve {
    Resolve() {
        next(&g_clockGettime, VT_LIBC_CLOCK_GETTIME);
        next(&g_gettimeofday, VT_LIBC_GETTIMEOFDAY);
        next(&g_time, VT_LIBC_TIME);
    }
} g_resolve;

// --- system calls ---------------------------------------------------------

void onSigsys(int /*signal*/, siginfo_t *info, void * /*context*/) {
    if (!g_watching.load(std::memory_order_relaxed)) {
        return;
    }
    const int i = g_trapped.fetch_add(1, std::memory_order_relaxed);
    if (i < kTrappedKept) {
        g_trappedNumbers[i].store(info->si_syscall, std::memory_order_relaxed);
    }
}

#if defined(__x86_64__)
#define VT_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define VT_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define VT_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define VT_AUDIT_ARCH AUDIT_ARCH_ARM
#endif

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kArg0Low = static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 4);
#else
constexpr uint32_t kArg0Low = static_cast<uint32_t>(offsetof(struct seccomp_data, args));
#endif

void allow(std::vector<sock_filter> &f, long nr) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

// Traps every system call of the calling thread except returning from the
// handler, ending the thread, reading a clock (clock reads are counted
// apart, and the simulated trusted application stamps its records) and,
// when writableFd is not negative, write() on that descriptor.
bool installFilter(int writableFd) {
    std::vector<sock_filter> f;
#ifdef VT_AUDIT_ARCH
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, VT_AUDIT_ARCH, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
#endif
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    allow(f, SYS_rt_sigreturn);
#ifdef SYS_sigreturn
    allow(f, SYS_sigreturn);
#endif
    allow(f, SYS_exit);
    allow(f, SYS_exit_group);
    allow(f, SYS_clock_gettime);
#ifdef SYS_clock_gettime64
    allow(f, SYS_clock_gettime64);
#endif
#ifdef SYS_gettimeofday
    allow(f, SYS_gettimeofday);
#endif
#ifdef SYS_time
    allow(f, SYS_time);
#endif
    if (writableFd >= 0) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3));
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0Low));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(writableFd), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onSigsys;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, nullptr) != 0) {
        return false;
    }
    struct sock_fprog prog;
    prog.len = static_cast<unsigned short>(f.size());
    prog.filter = f.data();
    // Neither call affects other threads: the filter binds this one only.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

} // namespace

// --- the watch ------------------------------------------------------------

Activity Watch(const std::function<void()> &body, Syscalls syscalls, int writableFd) {
    Dl_info where;
    if (g_library.end == 0 && dladdr(reinterpret_cast<void *>(&DecryptAddCodecPattern), &where) != 0) {
        dl_iterate_phdr(findLibrary, const_cast<char *>(where.dli_fname));
    }
    bool watched = false;
    int ftimeReads = 0;
    std::thread t([&] {
        const bool filtered = syscalls == Syscalls::kWatched && installFilter(writableFd);
        if (filtered) {
            g_trapped = 0;
            g_watching = true;
            syscall(SYS_getppid); // the filter must see this one
            g_watching = false;
            watched = g_trapped.load() == 1;
        }
        g_allocations = 0;
        g_libraryClockReads = 0;
        g_trapped = 0;
        const int ftimeBefore = vt::ClockReads();
        g_watching = true;
        body();
        g_watching = false;
        ftimeReads = vt::ClockReads() - ftimeBefore;
        if (filtered) {
            // Gone without the thread library's clean-up, whose system
            // calls the filter would refuse; join still sees the end.
            syscall(SYS_exit, 0);
        }
    });
    t.join();
    Activity a;
    a.syscallsWatched = watched;
    a.allocations = g_allocations.load();
    a.libraryClockReads = g_libraryClockReads.load() + ftimeReads;
    a.syscalls = g_trapped.load();
    for (int i = 0; i < a.syscalls && i < kTrappedKept; ++i) {
        a.syscallNumbers.push_back(g_trappedNumbers[i].load());
    }
    return a;
}

std::string SyscallNumbers(const std::vector<long> &v) {
    std::string s;
    for (long n : v) {
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    }
    return "system call numbers: " + (s.empty() ? std::string("none") : s);
}

// Asked in a child, so that this process keeps no filter and no handler.
bool SeccompWorks() {
#ifdef VT_ASAN
    return false;
#endif
    const char *preload = getenv("LD_PRELOAD");
    if (preload != nullptr && strstr(preload, "vgpreload") != nullptr) {
        return false;
    }
    static const int works = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            // Whatever goes wrong, the probe does not outlive its question.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(10);
            const Activity a = Watch([] {}, Syscalls::kWatched);
            ExitChild(a.syscallsWatched && a.syscalls == 0 ? 0 : 1);
        }
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }();
    return works != 0;
}

} // namespace vt

namespace {
using vt::countAllocation;
using vt::g_clockGettime;
using vt::g_gettimeofday;
using vt::g_time;
using vt::next;
using vt::noteClockRead;
} // namespace

// --- interposed -----------------------------------------------------------
//
// Resolved before libc's because the executable comes first. The clock
// functions count the calls that come from the library and pass every call
// on; the allocation functions count while watching.

extern "C" {

int clock_gettime(clockid_t id, struct timespec *ts) noexcept {
#if VT_LIBRARY_SAMPLES_WITH_CLOCK_GETTIME
    // The library's sample: through the harness's ftime, which counts it.
    if (id == CLOCK_REALTIME && vt::CalledFromLibrary(__builtin_return_address(0))) {
        return vt::LibrarySampleThroughFtime(ts);
    }
#endif
    noteClockRead(__builtin_return_address(0));
    return next(&g_clockGettime, VT_LIBC_CLOCK_GETTIME)(id, ts);
}

int gettimeofday(struct timeval *tv, void *tz) noexcept {
    noteClockRead(__builtin_return_address(0));
    return next(&g_gettimeofday, VT_LIBC_GETTIMEOFDAY)(tv, tz);
}

time_t time(time_t *t) noexcept {
    noteClockRead(__builtin_return_address(0));
    return next(&g_time, VT_LIBC_TIME)(t);
}

#ifdef VT_ASAN
// The sanitizer owns malloc; it reports through its hooks instead
// (declared here: GCC does not install the sanitizers' headers).
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                              void (*)(const volatile void *));
void vtMallocHook(const volatile void *, size_t) { countAllocation(); }
void vtFreeHook(const volatile void *) {}
__attribute__((constructor)) void vtInstallHooks() {
    __sanitizer_install_malloc_and_free_hooks(vtMallocHook, vtFreeHook);
}
#else
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) noexcept {
    countAllocation();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) noexcept {
    countAllocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) noexcept {
    countAllocation();
    return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) noexcept {
    countAllocation();
    return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) noexcept {
    countAllocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) noexcept {
    countAllocation();
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *p = __libc_memalign(alignment, n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
void free(void *p) noexcept { __libc_free(p); }
#endif

} // extern "C"
