/* SPDX-License-Identifier: BSD-2-Clause */
// The library's wall-clock samples in a build where they do not come from
// ftime: a 32-bit glibc target built with 64-bit time_t, where the library
// reads clock_gettime(CLOCK_REALTIME) instead (glibc has no ftime of that
// size). There a test program that decides the time through an interposed
// ftime includes this header once: its clock_gettime hands the library's
// realtime reads to that ftime, and passes every other read on to the C
// library. Elsewhere it defines nothing.
//
// Under _TIME_BITS=64 <time.h> names clock_gettime __clock_gettime64, the
// definition below included; dlsym("clock_gettime") would find the 32-bit
// one, so the next definition is looked up by the 64-bit name.
#ifndef VARNOK_TESTS_LIBRARY_CLOCK_H
#define VARNOK_TESTS_LIBRARY_CLOCK_H

#include <dlfcn.h>
#include <stddef.h>
#include <string.h>
#include <sys/timeb.h>
#include <time.h>

#if defined(__GLIBC__) && defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define VT_LIBRARY_SAMPLES_WITH_CLOCK_GETTIME 1
// The C library's names of the clock functions of this build.
#define VT_LIBC_CLOCK_GETTIME "__clock_gettime64"
#define VT_LIBC_GETTIMEOFDAY "__gettimeofday64"
#define VT_LIBC_TIME "__time64"
#else
#define VT_LIBRARY_SAMPLES_WITH_CLOCK_GETTIME 0
#define VT_LIBC_CLOCK_GETTIME "clock_gettime"
#define VT_LIBC_GETTIMEOFDAY "gettimeofday"
#define VT_LIBC_TIME "time"
#endif

#if VT_LIBRARY_SAMPLES_WITH_CLOCK_GETTIME
namespace vt {

// Called from one of the library's copies (libvarnok*.so). The library
// reads the clock from a place or two, a million times in a soak: each
// caller's answer is kept (the test programs call the library from one
// thread at a time).
inline bool CalledFromLibrary(const void *caller) {
    struct Seen {
        const void *caller;
        bool library;
    };
    static Seen seen[16];
    static size_t count = 0;
    for (size_t i = 0; i < count; ++i) {
        if (seen[i].caller == caller) {
            return seen[i].library;
        }
    }
    Dl_info info;
    const bool library = dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
                         strstr(info.dli_fname, "/libvarnok") != nullptr;
    if (count < sizeof seen / sizeof seen[0]) {
        seen[count++] = {caller, library};
    }
    return library;
}

// The library's sample, as the program's ftime decides it.
inline int LibrarySampleThroughFtime(struct timespec *ts) {
    struct timeb tb;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ftime(&tb);
#pragma GCC diagnostic pop
    ts->tv_sec = tb.time;
    ts->tv_nsec = static_cast<long>(tb.millitm) * 1000000L;
    return 0;
}

inline int NextClockGettime(clockid_t id, struct timespec *ts) {
    using ClockGettime = int (*)(clockid_t, struct timespec *);
    static const ClockGettime next = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, VT_LIBC_CLOCK_GETTIME));
    return next(id, ts);
}

} // namespace vt

#ifndef VT_LIBRARY_CLOCK_HELPERS_ONLY
// Weak: the watch of the nothing-per-request tests has a clock_gettime of
// its own, which does the same and counts.
extern "C" __attribute__((weak)) int clock_gettime(clockid_t id, struct timespec *ts) noexcept {
    if (id == CLOCK_REALTIME && vt::CalledFromLibrary(__builtin_return_address(0))) {
        return vt::LibrarySampleThroughFtime(ts);
    }
    return vt::NextClockGettime(id, ts);
}
#endif
#endif

#endif /* VARNOK_TESTS_LIBRARY_CLOCK_H */
