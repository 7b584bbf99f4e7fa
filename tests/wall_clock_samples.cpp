// SPDX-License-Identifier: BSD-2-Clause
// The library's wall-clock samples against the real clock. Nothing here is
// interposed: the harness's own ftime, compiled with this build's struct
// timeb, fills it right whatever the C library's ftime does, and would
// hide a sample taken into the wrong layout (32-bit targets built with
// 64-bit time_t). So this program links the library without the harness;
// ctest runs each case in a process of its own, a freshly loaded library
// each time. No timing: each sample must lie between two readings of the
// clock taken just before and just after the request.
#include <sys/timeb.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "halvex_sim.h"
#include "kit.h"
#include "varnok.h"

namespace {

constexpr uint32_t kPhys = 0x40000000u;
constexpr uint32_t kLength = 256;
uint8_t g_buffer[kLength]; // second word 0: no extra length

uint64_t realtimeMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

uint64_t sampleMs(const struct timeb &tb) { return static_cast<uint64_t>(tb.time) * 1000u + tb.millitm; }

std::string fields(const char *name, const struct timeb &tb) {
    return std::string(name) + " time " + std::to_string(static_cast<long long>(tb.time)) + " millitm " +
           std::to_string(tb.millitm) + " timezone " + std::to_string(tb.timezone) + " dstflag " +
           std::to_string(tb.dstflag);
}

class WallClock : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        dir_ = vt::NewCaseFolder(VARNOK_TEST_SCRATCH_DIR, "wall_clock");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_TRUE(vt::PutFile(vt::kUuidFile, vt::kDefaultUuidLine, strlen(vt::kDefaultUuidLine)));
        const std::string level = "debug_log_level=" + std::to_string(GetParam()) + "\n";
        ASSERT_TRUE(vt::PutFile(vt::kLevelFile, level.data(), level.size()));
        ASSERT_EQ(halvex_sim_map(kPhys, kLength, g_buffer), 0);
    }
    void TearDown() override {
        if (!dir_.empty() && chdir("/") == 0) {
            vt::RemoveTree(dir_);
        }
    }
    std::string dir_;
};

// At levels 1 and 2 each request is sampled before and after command 258.
TEST_P(WallClock, SamplesLieBetweenTheReadingsAroundTheRequest) {
    const TeePassInfo pass = {0, 1, kPhys, kLength};
    // The first request announces the level and opens the session; the
    // second is an ordinary one.
    ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
    const uint64_t before = realtimeMs();
    ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
    const uint64_t after = realtimeMs();
    const std::string seen = fields("m_startTime", m_startTime) + ", " + fields("m_endTime", m_endTime) +
                             "; clock before " + std::to_string(before) + " after " + std::to_string(after);
    EXPECT_LE(before, sampleMs(m_startTime)) << seen;
    EXPECT_LE(sampleMs(m_startTime), sampleMs(m_endTime)) << seen;
    EXPECT_LE(sampleMs(m_endTime), after) << seen;
    for (const struct timeb *tb : {&m_startTime, &m_endTime}) {
        EXPECT_LT(tb->millitm, 1000) << seen;
        EXPECT_EQ(tb->timezone, 0) << seen;
        EXPECT_EQ(tb->dstflag, 0) << seen;
    }
    // Shown in the log: the values a reader of this run can compare.
    printf("%s\n", seen.c_str());
}

INSTANTIATE_TEST_SUITE_P(Level, WallClock, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &level) {
                             return "Level" + std::to_string(level.param);
                         });

} // namespace
