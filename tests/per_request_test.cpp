// SPDX-License-Identifier: BSD-2-Clause
// What a steady request costs besides the TEE call: at debug level 0, with
// the session open and the level dealt with, no heap allocation, no clock
// read and no system call; at level 2, with the profile file open, a report
// is written without allocating and with no system call but the stream's
// buffered writes to the file.
//
// The watch (kit/watch.h) runs the requests on a thread of its own and
// counts allocations, the library's clock reads and system calls. Where
// seccomp is not usable, under qemu's user mode, AddressSanitizer or
// valgrind, the system-call tests are skipped.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"
#include "watch.h"

namespace {

using vt::Activity;
using vt::Syscalls;
using vt::Watch;

// --- the cases ------------------------------------------------------------

constexpr uint32_t kLength = 64;
constexpr int kRequests = 50;

TeePassInfo mappedPass() {
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 16);
    return vt::Pass(b, 3, kLength);
}

// Requests the watch runs; how many failed is returned through `failed`.
std::function<void()> requests(const TeePassInfo &pass, int count, int *failed) {
    return [&pass, count, failed] {
        for (int i = 0; i < count; ++i) {
            *failed += DecryptAddCodecPattern(&pass) == kLength ? 0 : 1;
        }
    };
}

uint64_t decryptsDone() {
    SvpTaSimState s;
    svp_ta_sim_state(&s);
    return s.decrypt_count;
}

// Ways of reaching a steady level-0 request.
struct SteadyCase {
    const char *name;
    const char *levelFile; // nullptr: none
    bool infoFirst;        // SetOpTeeSVPInfo opens the session
};

const SteadyCase kSteadyCases[] = {
    {"NoLevelFile", nullptr, false},
    {"LevelFileSaysZero", "debug_log_level=0\n", false},
    {"SessionFromStreamInfo", nullptr, true},
};

class SteadyLevel0 : public ::testing::TestWithParam<SteadyCase> {
  protected:
    // The session open, the level dealt with; true when that worked.
    static bool prepare(const SteadyCase &c, const TeePassInfo &pass) {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        if (c.levelFile != nullptr) {
            vt::WriteFile(vt::kLevelFile, c.levelFile);
        }
        const bool ok =
            (!c.infoFirst || SetOpTeeSVPInfo(1, 2, 3) == 1) && DecryptAddCodecPattern(&pass) == kLength;
        vt::TakeStdout();
        return ok && tee_sim_open_sessions() == 1;
    }
};

TEST_P(SteadyLevel0, AllocatesNothingAndReadsNoClock) {
    const SteadyCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = mappedPass();
        ASSERT_TRUE(prepare(c, pass));
        const uint64_t before = decryptsDone();
        int failed = 0;
        const Activity a = Watch(requests(pass, kRequests, &failed), Syscalls::kNotWatched);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(decryptsDone() - before, static_cast<uint64_t>(kRequests));
        EXPECT_EQ(a.allocations, 0);
        EXPECT_EQ(a.libraryClockReads, 0);
        EXPECT_TEXT(vt::TakeStdout(), "");
    });
}

TEST_P(SteadyLevel0, MakesNoSystemCall) {
    VT_SKIP_WITHOUT_SECCOMP();
    const SteadyCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = mappedPass();
        ASSERT_TRUE(prepare(c, pass));
        int failed = 0;
        const Activity a = Watch(requests(pass, kRequests, &failed), Syscalls::kWatched);
        ASSERT_TRUE(a.syscallsWatched);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(a.syscalls, 0) << vt::SyscallNumbers(a.syscallNumbers);
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, SteadyLevel0, ::testing::ValuesIn(kSteadyCases), vt::CaseName());

// The watch itself: at level 1 the library reads the clock twice per
// request and writes its reports to unbuffered standard error, and the
// watch sees both.
TEST(Watch, SeesTheClockReadsAndWritesOfLevel1) {
    VT_SKIP_WITHOUT_SECCOMP();
    vt::Fresh([] {
        const TeePassInfo pass = mappedPass();
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        vt::ScriptDurations({{1000, 1010}, {2000, 2100}}); // ordinary, then a peak: reports follow
        ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
        ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
        int failed = 0;
        const Activity a = Watch(requests(pass, 3, &failed), Syscalls::kWatched);
        ASSERT_TRUE(a.syscallsWatched);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(a.allocations, 0);
        EXPECT_EQ(a.libraryClockReads, 6);
        EXPECT_GE(a.syscalls, 3) << vt::SyscallNumbers(a.syscallNumbers);
        for (long n : a.syscallNumbers) {
            EXPECT_EQ(n, SYS_write);
        }
    });
}

// --- level 2 --------------------------------------------------------------

off_t fileSize(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

// The descriptor this process has open on path, or -1.
int descriptorOf(const char *path) {
    struct stat want;
    if (stat(path, &want) != 0) {
        return -1;
    }
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
            return fd;
        }
    }
    return -1;
}

size_t reportsIn(const std::string &text) {
    size_t n = 0;
    for (size_t at = text.find("[CA]["); at != std::string::npos; at = text.find("[CA][", at + 1)) {
        ++n;
    }
    return n;
}

// Level 2, the profile file open by the first of `before` requests, an
// ordinary and then a peak one: from the second on every request writes a
// report.
bool prepareLevel2(const TeePassInfo &pass, int before = 2) {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    vt::WriteFile(vt::kLevelFile, "debug_log_level=2\n");
    vt::ScriptDurations({{1000, 1010}, {2000, 2100}});
    bool ok = true;
    for (int i = 0; i < before; ++i) {
        ok = ok && DecryptAddCodecPattern(&pass) == kLength;
    }
    vt::TakeStdout();
    return ok;
}

// How many requests ran before the watch: with one, the file is open and
// nothing has been written to its stream yet, so the watch sees the
// stream's first write, where a stream of the C library's own buffering
// would allocate its buffer.
struct Level2Case {
    const char *name;
    int before;
};

const Level2Case kLevel2Cases[] = {
    {"FirstReportWatched", 1},
    {"AfterTheFirstReport", 2},
};

class ProfileReportAtLevel2Writes : public ::testing::TestWithParam<Level2Case> {};

TEST_P(ProfileReportAtLevel2Writes, AllocatingNothing) {
    const Level2Case c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = mappedPass();
        ASSERT_TRUE(prepareLevel2(pass, c.before));
        ASSERT_TRUE(vt::FileExists(vt::kProfileFile));
        int failed = 0;
        const Activity a = Watch(requests(pass, kRequests, &failed), Syscalls::kNotWatched);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(a.allocations, 0);
        EXPECT_EQ(LockAVBuffer(), 0); // closes the file
        EXPECT_EQ(reportsIn(vt::ReadFile(vt::kProfileFile)), static_cast<size_t>(kRequests + c.before - 1));
    });
}

INSTANTIATE_TEST_SUITE_P(Reports, ProfileReportAtLevel2Writes, ::testing::ValuesIn(kLevel2Cases),
                         vt::CaseName());

TEST(ProfileReportAtLevel2, MakesNoSystemCallButBufferedWritesToTheFile) {
    VT_SKIP_WITHOUT_SECCOMP();
    vt::Fresh([] {
        const TeePassInfo pass = mappedPass();
        ASSERT_TRUE(prepareLevel2(pass));
        ASSERT_EQ(fileSize(vt::kProfileFile), 0) << "the first report waits in the stream's buffer";
        const int fd = descriptorOf(vt::kProfileFile);
        ASSERT_GE(fd, 0);
        int failed = 0;
        const Activity a = Watch(requests(pass, kRequests, &failed), Syscalls::kWatched, fd);
        ASSERT_TRUE(a.syscallsWatched);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(a.syscalls, 0) << vt::SyscallNumbers(a.syscallNumbers);
        // Some of the reports reached the file through the allowed writes,
        // the rest still wait in the stream's buffer.
        const off_t written = fileSize(vt::kProfileFile);
        EXPECT_EQ(LockAVBuffer(), 0);
        const off_t all = fileSize(vt::kProfileFile);
        EXPECT_GT(written, 0);
        EXPECT_GT(all, written);
        EXPECT_LE(all - written, 4096);
        EXPECT_EQ(reportsIn(vt::ReadFile(vt::kProfileFile)), static_cast<size_t>(kRequests + 1));
    });
}

} // namespace
