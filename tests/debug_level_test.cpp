// SPDX-License-Identifier: BSD-2-Clause
// The debug level file: read on the first decrypt request, announced, sent
// to the trusted application as 265, and retried until that has worked.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <iterator>
#include <vector>

#include "file_contents.h"
#include "harness.h"
#include "tee_sim.h"

namespace {

using vt::Banner;
using vt::CloseLines;
using vt::OpenLines;
using vt::TakeStderr;
using vt::TakeStdout;
using vt::TakeTranscript;

// Checks how the level file steers decrypt requests, by comparing the printed text, the TEE
// transcript, the clock reads and the report with what each level should give. Each test body runs
// inside vt::Fresh, writes the files, scripts the answers and durations, then makes several
// requests and edits the file between some of them. The Take calls are made after each request, so
// every expectation covers that request alone. The cases cover parsing, a null record, a TEE that
// cannot be reached, a single failure and a lasting one.
const uint32_t kLength = 100;

using vt::Level265Line;
using vt::LevelWarning;

// Command 258 of this file's requests: 100 bytes, three records written back.
std::string decrypt258(const char *records = "720->108", const char *result = "TEEC_SUCCESS") {
    return vt::Decrypt258Line(1, kLength, kLength, records, result);
}

// The report of the second request below: 10 ms, then 40 ms, records X, Y, Z.
const std::string kReport = vt::ReportClientLine({40, 100, 2, 1, 40, 8, 40, 10, 25}) +
                            vt::ReportTaLine(8, 32, 2000, 2040) + vt::RecordText("X", 5, 5) +
                            vt::RecordText("Y", 7, 12) + vt::RecordText("Z", 1, 13) + "\n";

// One record serves all the requests of a test, so a difference between two requests comes from
// the level file or a scripted failure, not from the input.
TeePassInfo mappedPass() {
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    return vt::Pass(b, 1, kLength);
}

// The fields announced and level are separate because a line with the key but no usable number is
// still announced and sent, as level 0, while a line without the key gives level 0 silently.
struct LevelCase {
    const char *name;
    const char *content; // nullptr: no file
    // Needed where the content holds a zero byte, at which strlen would stop:
    // "debug_log\0level=2\n" is 9 + 1 + 7 + 1 = 18 bytes.
    size_t length;       // bytes of content to write (0: strlen)
    bool announced;      // the line holds the key
    int32_t level;
};

// The key must start the first line, but more characters may follow it before the "=". The number
// may have a sign, ends at the first other character and is clamped to int32_t, so 2147483648
// gives 2147483647. In EqualsBeyond35Characters the key's 15 characters and 19 more put the "=" in
// place 35 and the 2 in place 36, just past what is read, so the level is 0.
const LevelCase kLevelCases[] = {
    {"NoFile", nullptr, 0, false, 0},
    {"One", "debug_log_level=1\n", 0, true, 1},
    {"Two", "debug_log_level=2\n", 0, true, 2},
    {"TwoWithoutNewline", "debug_log_level=2", 0, true, 2},
    {"BlanksAroundEquals", "debug_log_level = 2\n", 0, true, 2},
    {"LongerKey", "debug_log_levels=2\n", 0, true, 2},
    {"KeyOnSecondLineOnly", "# levels\ndebug_log_level=2\n", 0, false, 0},
    {"CapitalisedKey", "Debug_log_level=2\n", 0, false, 0},
    {"Seven", "debug_log_level=7\n", 0, true, 7},
    {"ZeroWritten", "debug_log_level=0\n", 0, true, 0},
    {"DoubledEquals", "debug_log_level==3\n", 0, true, 3},
    {"PlusSign", "debug_log_level=+1\n", 0, true, 1},
    {"MinusOne", "debug_log_level=-1\n", 0, true, -1},
    {"Int32Max", "debug_log_level=2147483647\n", 0, true, 2147483647},
    {"JustAboveInt32", "debug_log_level=2147483648\n", 0, true, 2147483647},
    {"FarAboveInt32", "debug_log_level=99999999999999999999\n", 0, true, 2147483647},
    {"Int32Min", "debug_log_level=-2147483648\n", 0, true, INT32_MIN},
    {"JustBelowInt32", "debug_log_level=-2147483649\n", 0, true, INT32_MIN},
    {"FarBelowInt32", "debug_log_level=-99999999999999999999\n", 0, true, INT32_MIN},
    {"NoEquals", "debug_log_level 2\n", 0, true, 0},
    {"EqualsThenNewline", "debug_log_level=\n", 0, true, 0},
    {"LettersAfterEquals", "debug_log_level=two\n", 0, true, 0},
    {"DigitsThenLetters", "debug_log_level=2x\n", 0, true, 2},
    // 35 characters are read: the key, 17 more, "=", then only "12".
    {"ValueCutAt35Characters", "debug_log_level_with_a_long_name=12345\n", 0, true, 12},
    {"EqualsBeyond35Characters", "debug_log_level_with_a_longer_name=2\n", 0, true, 0},
    {"ZeroByteInsideKey", "debug_log\0level=2\n", 18, false, 0},
    {"ZeroByteBeforeEquals", "debug_log_level\0=2\n", 19, true, 0},
    {"ValueThenEquals", "debug_log_level=2=5\n", 0, true, 2},
};

// The lines above, then the hostile contents (file_contents.h).
std::vector<LevelCase> levelCases() {
    std::vector<LevelCase> cases(std::begin(kLevelCases), std::end(kLevelCases));
    // Taken by reference, because the case keeps the pointer from c_str(): a copy of the element
    // would die at the end of each round and leave it dangling.
    for (const vt::LevelContent &l : vt::kLevelContents) {
        cases.push_back({l.name, l.content.c_str(), l.content.size(), l.keyed, l.level});
    }
    return cases;
}

class LevelFile : public ::testing::TestWithParam<LevelCase> {};

// Two requests, 10 ms then 40 ms, so that any level that profiles reports
// once; the file is edited in between and must not be read again.
TEST_P(LevelFile, FirstLineSetsTheLevelOnce) {
    const LevelCase c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        // A null content leaves the file out altogether, whereas an empty string would still
        // create an empty file.
        if (c.content != nullptr) {
            vt::WriteFile(vt::kLevelFile,
                          std::string(c.content, c.length != 0 ? c.length : strlen(c.content)));
        }
        // These values are running ones, and kReport shows each after its step from the one
        // before: X 5 and 5, Y 12 - 5 = 7 and 12, Z 13 - 12 = 1 and 13.
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        // One pair of start and end per request, in milliseconds: 10, then 40. At level 0 the
        // clock is not read and the pairs stay unused.
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
        const TeePassInfo pass = mappedPass();

        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        // Any level but 0 profiles, even -1. Level 1 reports to stderr and level 2 to the profile
        // file; the others draw a warning and report to stderr as level 1 does.
        const bool profiles = c.level != 0;
        const bool warns = profiles && c.level != 1 && c.level != 2;
        EXPECT_TEXT(TakeStdout(), (c.announced ? vt::LevelBanner(c.level) : "") + Banner() +
                                      (warns ? LevelWarning(c.level) : ""));
        // The level goes out on the newly opened session ahead of the decrypt command, and an
        // announced level 0 is sent too.
        EXPECT_TEXT(TakeTranscript(),
                    OpenLines() + (c.announced ? Level265Line(c.level) : "") + decrypt258());
        // At level 2 the file is there after the first request, although the report is due only
        // with the second.
        EXPECT_EQ(vt::FileExists(vt::kProfileFile), c.level == 2);

        // Were the file read again, level 5 would show up as a new banner and another 265.
        vt::WriteFile(vt::kLevelFile, "debug_log_level=5\n");
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        // The warning comes back with every profiled request, unlike the level banner.
        EXPECT_TEXT(TakeStdout(), warns ? LevelWarning(c.level) : "");
        EXPECT_TEXT(TakeTranscript(), decrypt258());
        // Two reads for each of the two requests, at its start and its end.
        EXPECT_EQ(vt::ClockReads(), profiles ? 4 : 0);

        ASSERT_EQ(LockAVBuffer(), 0); // closes the profile file, so its content is complete
        EXPECT_TEXT(TakeStderr(), profiles && c.level != 2 ? kReport : "");
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), c.level == 2 ? kReport : "");
    });
}

INSTANTIATE_TEST_SUITE_P(Lines, LevelFile, ::testing::ValuesIn(levelCases()), vt::CaseName());

// The level step reads the file and announces it even when the record turns
// out to be null.
TEST(LevelFileNullRecord, IsReadBeforeTheRecordIsLookedAt) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        EXPECT_EQ(DecryptAddCodecPattern(nullptr), 0u);
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(1) + Banner() + vt::kNullPass);
        EXPECT_TEXT(TakeTranscript(), OpenLines() + Level265Line(1));
        // Level 1 would profile, but a null record ends the request before the clock is read.
        EXPECT_EQ(vt::ClockReads(), 0);

        vt::WriteFile(vt::kLevelFile, "debug_log_level=2\n");
        EXPECT_EQ(DecryptAddCodecPattern(nullptr), 0u);
        EXPECT_TEXT(TakeStdout(), vt::kNullPass);
        // Empty because the level is settled: the edit to 2 is not read, and a null record sends
        // nothing of its own.
        EXPECT_TEXT(TakeTranscript(), "");
        EXPECT_EQ(tee_sim_open_sessions(), 1u); // the session opened for 265 stays
    });
}

// There is no "close" line, as no session came to be; the context and its shared memory are still
// given back.
const std::string kOpenRefused = "init opteearmtz00 = TEEC_SUCCESS\n"
                                 "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
                                 "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = "
                                 "TEEC_ERROR_ITEM_NOT_FOUND\n"
                                 "release\nfinalize\n";
const std::string kSelectFailed = vt::kDecryptSelectFailed;

struct UnreachableCase {
    const char *name;
    bool nullRecord;
};

// With a record, the level step and the decryption each try to open a session, so the refusal
// appears twice; with a null record only the level step gets that far.
const UnreachableCase kUnreachable[] = {{"Record", false}, {"NullRecord", true}};

class LevelUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(LevelUnreachable, IsRetriedFromTheFileOnTheNextRequest) {
    const UnreachableCase c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        const TeePassInfo pass = mappedPass();
        // An nth of 0 fails every open until tee_sim_clear_failures.
        tee_sim_fail(TEE_SIM_OPEN_SESSION, 0, 0, TEEC_ERROR_ITEM_NOT_FOUND);

        EXPECT_EQ(DecryptAddCodecPattern(c.nullRecord ? nullptr : &pass), 0u);
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(1) + Banner() + kSelectFailed +
                                      (c.nullRecord ? vt::kNullPass : kSelectFailed));
        EXPECT_TEXT(TakeTranscript(),
                    vt::KernelView(c.nullRecord ? kOpenRefused : kOpenRefused + kOpenRefused));
        // The decryption never got a session, so nothing was timed. The durations can therefore be
        // scripted later, just before the first request that uses them.
        EXPECT_EQ(vt::ClockReads(), 0);

        // The file is read again: the edit is seen.
        tee_sim_clear_failures();
        vt::WriteFile(vt::kLevelFile, "debug_log_level=3\n");
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        // The general banner is missing here because the failed request already printed it.
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(3) + LevelWarning(3));
        EXPECT_TEXT(TakeTranscript(), OpenLines() + Level265Line(3) + decrypt258());

        // Level 3 has now reached the trusted application, so this edit must go unnoticed.
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeStdout(), LevelWarning(3));
        EXPECT_TEXT(TakeTranscript(), decrypt258());
        // The report matches two requests of 10 and 40 ms, so the failed one was not counted.
        EXPECT_TEXT(TakeStderr(), kReport);
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, LevelUnreachable, ::testing::ValuesIn(kUnreachable), vt::CaseName());

struct OnceCase {
    const char *name;
    // The call, command and result are handed to tee_sim_fail as they stand; the command is 0 for
    // a session open, which has none.
    TeeSimCall call;
    uint32_t command;
    TEEC_Result result;
    std::string message;    // printed by the level step
    std::string transcript; // of the level step
};

// The two cases fail at different depths. A refused open leaves no session to close, while a
// refused 265 closes the session it was sent on and then drops the whole context, so the
// decryption has to open everything again.
const OnceCase kOnce[] = {
    {"SelectionFails", TEE_SIM_OPEN_SESSION, 0, TEEC_ERROR_ITEM_NOT_FOUND, vt::kDecryptSelectFailed,
     "init opteearmtz00 = TEEC_SUCCESS\n"
     "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_ERROR_ITEM_NOT_FOUND\n"
     "release\nfinalize\n"},
    {"CommandFails", TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_LOG_LEVEL, TEEC_ERROR_BAD_STATE,
     vt::CommandFailed(0xffff0007u) + vt::kFreeContext,
     "init opteearmtz00 = TEEC_SUCCESS\nalloc 720 flags=0x2 = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n" +
         vt::Level265Line(3, "TEEC_ERROR_BAD_STATE") + "close\nrelease\nfinalize\n"},
};

class LevelFailsOnce : public ::testing::TestWithParam<OnceCase> {};

// The level read before the failure already applies to the request, which
// opens its own session and is profiled; the next request starts over with
// the file and then it is settled.
TEST_P(LevelFailsOnce, LevelAppliesAtOnceAndIsSentAgainNextRequest) {
    const OnceCase c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=3\n");
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}});
        const TeePassInfo pass = mappedPass();
        // An nth of 1 fails the first matching call only, so the session open that the decryption
        // makes in the same request succeeds.
        tee_sim_fail(c.call, c.command, 1, c.result);

        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(3) + Banner() + c.message + LevelWarning(3));
        EXPECT_TEXT(TakeTranscript(), vt::KernelView(c.transcript) + OpenLines() + decrypt258());
        EXPECT_EQ(vt::ClockReads(), 2);
        // The scripted 1000 ms is 1 s and 0 ms, and 1010 ms is 1 s and 10 ms, so the first
        // request's own times were stored.
        EXPECT_EQ(m_startTime.time, 1);
        EXPECT_EQ(m_endTime.millitm, 10);

        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(3) + LevelWarning(3));
        // No open lines: 265 travels on the session that the first request's decryption left open.
        EXPECT_TEXT(TakeTranscript(), Level265Line(3) + decrypt258());
        EXPECT_TEXT(TakeStderr(), kReport); // the first request was counted

        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        // Without a level banner, this shows that the resend ended the retries.
        EXPECT_TEXT(TakeStdout(), LevelWarning(3));
        EXPECT_TEXT(TakeTranscript(), decrypt258());
        EXPECT_EQ(vt::Balance().misuses, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, LevelFailsOnce, ::testing::ValuesIn(kOnce), vt::CaseName());

// A level that never gets through is read, announced and sent on every
// request, each time on a fresh session.
TEST(LevelCommandKeepsFailing, EveryRequestTriesAgain) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=0\n");
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        const TeePassInfo pass = mappedPass();
        // Fails every 265 but no other command, so each decryption still works.
        tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_LOG_LEVEL, 0, TEEC_ERROR_GENERIC);
        const std::string failed = vt::CommandFailed(0xffff0000u) + vt::kFreeContext;
        const std::string attempt = OpenLines() + Level265Line(0, "TEEC_ERROR_GENERIC") + CloseLines();

        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(0) + Banner() + failed);
        // The failed 265 costs the session, and the decryption opens a second one, which stays
        // open after the request.
        EXPECT_TEXT(TakeTranscript(), vt::KernelView(attempt) + OpenLines() + decrypt258());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            EXPECT_TEXT(TakeStdout(), vt::LevelBanner(0) + failed);
            // The order differs from the first request: 265 first uses the session left open, its
            // failure closes that one, and only then is a new one opened for the decryption.
            EXPECT_TEXT(TakeTranscript(),
                        Level265Line(0, "TEEC_ERROR_GENERIC") + CloseLines() + OpenLines() + decrypt258());
        }
        EXPECT_EQ(vt::ClockReads(), 0);
        // Each failed attempt closed its session before the next was opened, so three requests
        // leave just one.
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
    });
}

} // namespace
