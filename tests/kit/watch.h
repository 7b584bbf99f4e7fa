/* SPDX-License-Identifier: BSD-2-Clause */
// The measuring machinery of the nothing-per-request tests: a watch runs
// a body on a thread of its own and counts, meanwhile, allocations (malloc
// and its kin are interposed here, or the sanitizer's hooks when it owns
// them), clock reads made from inside the library (ftime through the
// harness, the other clock functions interposed here and told apart by
// their caller), and system calls (a seccomp filter on that thread only
// traps every call but the few allowed, and counts them). Linked into the
// one test executable that measures, since it replaces malloc there.
#ifndef VARNOK_TESTS_WATCH_H
#define VARNOK_TESTS_WATCH_H

#include <functional>
#include <string>
#include <vector>

namespace vt {

struct Activity {
    int allocations = 0;
    int libraryClockReads = 0; // ftime and the other clock functions
    bool syscallsWatched = false;
    int syscalls = 0; // trapped ones: all but those the filter allows
    std::vector<long> syscallNumbers;
};

enum class Syscalls { kNotWatched, kWatched };

// Runs body on a thread of its own while counting. With Syscalls::kWatched
// every system call is trapped but returning from the handler, ending the
// thread, reading a clock and, when writableFd is not negative, write() on
// that descriptor. The body must not use gtest assertions: a failure
// message is a system call of its own.
Activity Watch(const std::function<void()> &body, Syscalls syscalls, int writableFd = -1);

// "system call numbers: 1, 1" or "... none", for a failure message.
std::string SyscallNumbers(const std::vector<long> &numbers);

// Whether a thread can trap its own system calls here. Not under qemu's
// user mode, AddressSanitizer or valgrind: their runtimes make system calls
// of their own on the watched thread.
bool SeccompWorks();

} // namespace vt

#define VT_SKIP_WITHOUT_SECCOMP()                                                                            \
    if (!::vt::SeccompWorks()) {                                                                             \
        GTEST_SKIP() << "seccomp filters are not usable here (qemu user mode, a sanitizer, valgrind): "      \
                        "system calls not checked";                                                          \
    }

#endif
