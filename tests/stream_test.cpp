// SPDX-License-Identifier: BSD-2-Clause
// Whole secure streams as the media stack plays them: stream information,
// decrypt requests, lock, unlock; then a second stream in the same process.
// On both kinds of TEE client: on an upstream one each opening takes a
// second initialisation, with NULL (the harness's OpenLines says so).
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace {

using vt::Banner;
using vt::CloseLines;
using vt::OpenLines;
using vt::TakeStderr;
using vt::TakeStdout;
using vt::TakeTranscript;

// 4112 is the 4096 bytes of the request plus the 16 given to MapBuffer in the test, and 17 is the
// number given to vt::Pass.
const std::string kDecrypt = vt::Decrypt258Line(17, 4096, 4112, "720->108");
const std::string kUnlock = vt::Unlock254Line();
const std::string kUnlockLines = vt::kUnlocked;
// The first number is the distance from the record before: 103 - 100 = 3 and 105 - 103 = 2. The
// "in" record has none before it and shows its own value, 100.
const std::string kRecords =
    vt::RecordText("in", 100, 100) + vt::RecordText("dec", 3, 103) + vt::RecordText("out", 2, 105) + "\n";

// Reports of the requests that have seen both an ordinary and a peak one:
// durations 12, 45, 8, 60 in the first stream, 20 and 35 in the second.
const std::string kFirstStreamReports = vt::ReportClientLine({45, 4096, 91, 1, 45, 5, 45, 12, 28}) +
                                        vt::ReportTaLine(5, 40, 20000, 20045) + kRecords +
                                        vt::ReportClientLine({8, 4096, 512, 1, 45, 5, 45, 10, 21}) +
                                        vt::ReportTaLine(5, 3, 30000, 30008) + kRecords +
                                        vt::ReportClientLine({60, 4096, 68, 2, 60, 5, 52, 10, 31}) +
                                        vt::ReportTaLine(5, 55, 40000, 40060) + kRecords;
// Counts and averages go on from the first stream. In the last report, for duration 35, 4096 / 35
// gives 117; there are 3 peaks (45, 60, 35), the longest 60, with a mean of 140 / 3 = 46; the
// ordinary requests 12, 8 and 20 have a mean of 40 / 3 = 13; all six give 180 / 6 = 30. Divisions
// drop the fraction. In the line after it, 5 is the span of the records, 105 - 100, and 30 is what
// remains of the 35.
const std::string kSecondStreamReports = vt::ReportClientLine({20, 4096, 204, 2, 60, 5, 52, 13, 29}) +
                                         vt::ReportTaLine(5, 15, 50000, 50020) + kRecords +
                                         vt::ReportClientLine({35, 4096, 117, 3, 60, 5, 46, 13, 30}) +
                                         vt::ReportTaLine(5, 30, 60000, 60035) + kRecords;

struct StreamCase {
    std::string name;
    // Kept apart from level because a file that says 0 still makes the library print the level
    // banner and send command 265, while without a file it does neither.
    const char *levelLine; // nullptr: no level file
    int32_t level;
    TeeSimClientMode mode;
};

std::vector<StreamCase> streams() {
    const StreamCase levels[] = {
        {"NoLevelFile", nullptr, 0, TEE_SIM_CLIENT_FIRST_GENERATION},
        {"LevelZero", "debug_log_level=0\n", 0, TEE_SIM_CLIENT_FIRST_GENERATION},
        {"LevelOne", "debug_log_level=1\n", 1, TEE_SIM_CLIENT_FIRST_GENERATION},
        {"LevelTwo", "debug_log_level=2\n", 2, TEE_SIM_CLIENT_FIRST_GENERATION},
    };
    std::vector<StreamCase> v;
    for (const TeeSimClientMode mode : {TEE_SIM_CLIENT_FIRST_GENERATION, TEE_SIM_CLIENT_UPSTREAM}) {
        // Taken by value, since the table is const and serves both modes; the mode written there
        // is a placeholder replaced here. The prefix keeps the names unique, which GoogleTest
        // requires.
        for (StreamCase c : levels) {
            c.mode = mode;
            if (mode == TEE_SIM_CLIENT_UPSTREAM) {
                c.name = "Upstream" + c.name;
            }
            v.push_back(c);
        }
    }
    return v;
}

class SecureStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SecureStream, TwoStreamsEndToEnd) {
    const StreamCase c = GetParam();
    vt::Fresh([&] {
        tee_sim_set_client_mode(c.mode);
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        if (c.levelLine != nullptr) {
            vt::WriteFile(vt::kLevelFile, c.levelLine);
        }
        vt::AnswerRecords({{"in", 100}, {"dec", 103}, {"out", 105}});
        vt::ScriptDurations(
            {{10000, 10012}, {20000, 20045}, {30000, 30008}, {40000, 40060}, {50000, 50020}, {60000, 60035}});
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 4096, 16);
        const TeePassInfo pass = vt::Pass(b, 17, 4096);
        const bool profiling = c.level != 0;

        EXPECT_EQ(SetOpTeeSVPInfo(5, 6, 7), 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(DecryptAddCodecPattern(&pass), 4096u);
        }
        EXPECT_EQ(LockAVBuffer(), 0);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), c.level == 2 ? kFirstStreamReports : "");
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_EQ(tee_sim_open_sessions(), 0u);

        EXPECT_EQ(SetOpTeeSVPInfo(8, 9, 10), 1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(DecryptAddCodecPattern(&pass), 4096u);
        }
        EXPECT_EQ(LockAVBuffer(), 0);
        EXPECT_EQ(UnLockAVBuffer(), 0);

        EXPECT_TEXT(TakeStdout(), Banner() + vt::SvpInfoLine(5, 6, 7) +
                                      (c.levelLine != nullptr ? vt::LevelBanner(c.level) : "") +
                                      vt::kLockLine + kUnlockLines + vt::kLockLine + kUnlockLines);
        EXPECT_TEXT(TakeTranscript(), OpenLines() + vt::StreamInfo259Line(5, 6, 7) +
                                          (c.levelLine != nullptr ? vt::Level265Line(c.level) : "") +
                                          kDecrypt + kDecrypt + kDecrypt + kDecrypt + kUnlock + CloseLines() +
                                          OpenLines() + vt::StreamInfo259Line(8, 9, 10) + kDecrypt +
                                          kDecrypt + kUnlock + CloseLines());
        // The statistics carry on across streams; a new file holds only the second.
        EXPECT_TEXT(TakeStderr(), c.level == 1 ? kFirstStreamReports + kSecondStreamReports : "");
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), c.level == 2 ? kSecondStreamReports : "");
        EXPECT_EQ(vt::FileExists(vt::kProfileFile), c.level == 2);
        EXPECT_EQ(vt::ClockReads(), profiling ? 12 : 0);
        EXPECT_EQ(m_endTime.time, profiling ? 60 : 0);
        EXPECT_EQ(m_endTime.millitm, profiling ? 35 : 0);

        const TeeSimBalance bal = vt::Balance();
        EXPECT_EQ(bal.contexts_opened, 2u);
        EXPECT_EQ(bal.contexts_closed, 2u);
        EXPECT_EQ(bal.sessions_opened, 2u);
        EXPECT_EQ(bal.sessions_closed, 2u);
        EXPECT_EQ(bal.misuses, 0u);
        EXPECT_EQ(tee_sim_open_sessions(), 0u);
        EXPECT_EQ(tee_sim_open_contexts(), 0u);

        SvpTaSimState ta;
        svp_ta_sim_state(&ta);
        EXPECT_EQ(ta.svp_info_count, 2u);
        EXPECT_EQ(ta.xc_id, 10u);
        EXPECT_EQ(ta.log_level_count, c.levelLine != nullptr ? 1u : 0u);
        EXPECT_EQ(ta.log_level, static_cast<uint32_t>(c.level));
        EXPECT_EQ(ta.decrypt_count, 6u);
        EXPECT_EQ(ta.decrypt_bytes, 6u * 4112u);
        EXPECT_EQ(ta.unlock_count, 2u);
        EXPECT_EQ(ta.bad_parameters, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Levels, SecureStream, ::testing::ValuesIn(streams()), vt::CaseName());

} // namespace
