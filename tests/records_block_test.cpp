// SPDX-License-Identifier: BSD-2-Clause
// The records buffer as shared memory of the session's context: made once
// when the session opens, sent in every command 258 as a partial reference,
// released before the context on every path that closes it; when the
// client cannot make it, the session sends the records as a temporary
// reference, silently. Over the stand-in client (a block still live when
// its context is finalized stops the program) and over a real client with
// the stand-in driver, which counts the shared-memory objects and commands
// the kernel sees.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>

#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace {

using vt::TakeStdout;
using vt::TakeTranscript;

constexpr uint32_t kLength = 64;
constexpr uint32_t kRequests = 20;

#ifdef VARNOK_TEE_DRIVER_STAND_IN
constexpr bool kOverDriver = true;
#else
constexpr bool kOverDriver = false;
#endif

TeePassInfo mappedPass() {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 16);
    return vt::Pass(b, 3, kLength);
}

// --- the steady request ------------------------------------------------------

struct SteadyCase {
    const char *name;
    bool infoFirst; // SetOpTeeSVPInfo opens the session
};

const SteadyCase kSteady[] = {{"SessionFromTheFirstRequest", false}, {"SessionFromStreamInfo", true}};

class SteadyLevel0 : public ::testing::TestWithParam<SteadyCase> {};

// One command per request, and no shared memory made for the records: over
// the stand-in client none at all, over a real client only the one for the
// caller's buffer (its mapping belongs to the translation, so it stays a
// temporary reference). The block stays the one live object in between.
TEST_P(SteadyLevel0, OneCommandAndAtMostOneSharedMemoryObject) {
    const SteadyCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = mappedPass();
        ASSERT_TRUE(!c.infoFirst || SetOpTeeSVPInfo(1, 2, 3) == 1);
        ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
        TakeStdout();
        ASSERT_EQ(tee_sim_live_blocks(), 1u);
        const TeeSimBalance before = vt::Balance();
        for (uint32_t i = 0; i < kRequests; ++i) {
            ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
        }
        const TeeSimBalance after = vt::Balance();
        EXPECT_EQ(after.invokes - before.invokes, uint64_t{kRequests});
        const uint32_t made = after.blocks_made - before.blocks_made;
        EXPECT_EQ(made, kOverDriver ? kRequests : 0u)
            << "shared-memory objects in " << kRequests << " requests";
        EXPECT_EQ(after.blocks_released - before.blocks_released, made);
        EXPECT_EQ(tee_sim_live_blocks(), 1u);
        EXPECT_TEXT(TakeStdout(), "");
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_EQ(tee_sim_live_blocks(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, SteadyLevel0, ::testing::ValuesIn(kSteady), vt::CaseName());

// --- every path that closes ----------------------------------------------------

SvpHandle defaultHandle() {
    SvpHandle h;
    memset(&h, 0xA5, sizeof h);
    const TEEC_UUID svp = TA_SVP_UUID;
    h.taUuid = svp;
    return h;
}

struct ClosingCase {
    const char *name;
    bool opened; // the session was open before the path ran
    std::function<void(const TeePassInfo &)> path;
    std::string console; // what the path prints
    std::string transcript;
};

const std::string kOpen = vt::OpenLines();

// The opening lines with the session refused, then the block and the
// context given back.
std::string openRefusedLines(const std::string &result) {
    const std::string success = "TEEC_SUCCESS\n";
    return kOpen.substr(0, kOpen.size() - success.size()) + result + "\n" + vt::ReleaseLine() + "finalize\n";
}
const std::string k258 = vt::Decrypt258Line(3, kLength, kLength + 16, "720->144");

const ClosingCase kClosing[] = {
    {"UnLockAVBuffer", true, [](const TeePassInfo &) { EXPECT_EQ(UnLockAVBuffer(), 0); }, vt::kUnlocked,
     vt::Unlock254Line() + vt::CloseLines()},
    {"UnLockAVBufferOpeningItsOwnSession", false, [](const TeePassInfo &) { EXPECT_EQ(UnLockAVBuffer(), 0); },
     vt::Banner() + vt::kUnlocked, kOpen + vt::Unlock254Line() + vt::CloseLines()},
    {"UnLockAVBufferEx", true,
     [](const TeePassInfo &) {
         const SvpHandle h = defaultHandle();
         EXPECT_EQ(UnLockAVBufferEx(&h, VARNOK_SVP_HANDLE_SIZE), 0);
     },
     vt::kFreeContext, vt::Unlock254Line() + vt::CloseLines()},
    {"FailedCommand", true,
     [](const TeePassInfo &pass) {
         tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, 1, TEEC_ERROR_GENERIC);
         EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
     },
     vt::DecryptCommandFailed(TEEC_ERROR_GENERIC) + vt::kFreeContext,
     vt::Decrypt258Line(3, kLength, kLength + 16, "720", "TEEC_ERROR_GENERIC") + vt::CloseLines()},
    {"DeadTrustedApplication", true,
     [](const TeePassInfo &pass) {
         tee_sim_panic();
         EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
     },
     vt::DecryptCommandFailed(TEEC_ERROR_TARGET_DEAD) + vt::kFreeContext,
     vt::Decrypt258Line(3, kLength, kLength + 16, "720", "TEEC_ERROR_TARGET_DEAD") + vt::CloseLines()},
    {"OpenFailingAfterTheContext", false,
     [](const TeePassInfo &pass) {
         tee_sim_fail(TEE_SIM_OPEN_SESSION, 0, 1, TEEC_ERROR_ACCESS_DENIED);
         EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
     },
     vt::Banner() + vt::kDecryptSelectFailed, openRefusedLines("TEEC_ERROR_ACCESS_DENIED")},
};

class ClosingPath : public ::testing::TestWithParam<ClosingCase> {};

// The block goes before its context, whichever way the session closes, and
// the next request makes a new one with its new session.
TEST_P(ClosingPath, ReleasesTheBlockBeforeTheContext) {
    const ClosingCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = mappedPass();
        if (c.opened) {
            ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
            ASSERT_EQ(tee_sim_live_blocks(), 1u);
        }
        TakeStdout();
        TakeTranscript();
        c.path(pass);
        EXPECT_TEXT(TakeStdout(), c.console);
        EXPECT_TEXT(TakeTranscript(), c.transcript);
        EXPECT_EQ(tee_sim_live_blocks(), 0u);
        EXPECT_EQ(tee_sim_open_contexts(), 0u);
        const TeeSimBalance b = vt::Balance();
        EXPECT_EQ(b.blocks_made, b.blocks_released);

        tee_sim_clear_failures();
        ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeTranscript(), kOpen + k258);
        EXPECT_EQ(tee_sim_live_blocks(), 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ClosingPath, ::testing::ValuesIn(kClosing), vt::CaseName());

// --- when the block cannot be made ---------------------------------------------

// The session opens all the same and its requests send the records as a
// temporary reference (to the trusted application the same 0x651 and 720
// bytes); nothing new is printed. The next session tries again.
TEST(BlockRefused, TheSessionSendsTheRecordsAsBefore) {
    vt::Fresh([] {
        const TeePassInfo pass = mappedPass();
        ASSERT_EQ(tee_sim_fail(TEE_SIM_ALLOCATE_SHARED_MEMORY, 0, 1, TEEC_ERROR_OUT_OF_MEMORY), 0);
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeStdout(), vt::Banner());
        const std::string temporary =
            vt::Decrypt258Line(3, kLength, kLength + 16, "720->108", "TEEC_SUCCESS", vt::Block::Refused);
        EXPECT_TEXT(TakeTranscript(),
                    vt::OpenLines("79f0049a-4098-8642-ab92e65be0885f95", vt::Block::Refused) + temporary +
                        temporary);
        EXPECT_EQ(tee_sim_live_blocks(), 0u);
        SvpTaSimState s;
        svp_ta_sim_state(&s);
        EXPECT_EQ(s.decrypt_count, 2u);
        EXPECT_EQ(s.bad_parameters, 0u);

        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), vt::kUnlocked);
        EXPECT_TEXT(TakeTranscript(), vt::Unlock254Line() + vt::CloseLines(vt::Block::Refused));
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeTranscript(), kOpen + vt::Decrypt258Line(3, kLength, kLength + 16, "720->108"));
        EXPECT_EQ(tee_sim_live_blocks(), 1u);
    });
}

// --- the records read from the block -------------------------------------------

// At levels 1 and 2 the report's records are those the trusted application
// wrote into the block, the 20 that fit when it reports more.
TEST(RecordsFromTheBlock, ReportedAtLevelsOneAndTwo) {
    for (const int32_t level : {1, 2}) {
        struct Answer {
            size_t reported;
            size_t count; // records reported
        };
        for (const Answer answer : {Answer{108, 3}, Answer{720, 20}, Answer{756, 20}}) {
            const size_t reported = answer.reported;
            const size_t count = answer.count;
            vt::Fresh([&] {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(reported) + " bytes");
                const TeePassInfo pass = mappedPass();
                vt::WriteFile(vt::kLevelFile, "debug_log_level=" + std::to_string(level) + "\n");
                std::vector<vt::Record> records;
                for (uint32_t i = 0; i < 21; ++i) {
                    records.push_back({"r" + std::to_string(i), 100 + 3 * i});
                }
                vt::AnswerRaw(vt::RecordBytes(records), reported);
                vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
                ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
                ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
                std::string line;
                uint32_t previous = 0;
                for (size_t i = 0; i < count; ++i) {
                    line +=
                        vt::RecordText(records[i].name, records[i].time_ms - previous, records[i].time_ms);
                    previous = records[i].time_ms;
                }
                const uint32_t span = records[count - 1].time_ms - records[0].time_ms;
                const std::string report = vt::ReportClientLine({40, kLength, 1, 1, 40, span, 40, 10, 25}) +
                                           vt::ReportTaLine(span, 40 - span, 2000, 2040) + line + "\n";
                if (level == 2) {
                    EXPECT_EQ(LockAVBuffer(), 0);
                    EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), report);
                } else {
                    EXPECT_TEXT(vt::TakeStderr(), report);
                }
                const std::string transcript = TakeTranscript();
                const std::string sent = vt::Decrypt258Line(
                    3, kLength, kLength + 16, reported == 720 ? "720" : "720->" + std::to_string(reported));
                EXPECT_NE(transcript.find(sent), std::string::npos) << transcript;
            });
        }
    }
}

} // namespace
