// SPDX-License-Identifier: BSD-2-Clause
// Profiling of decrypt requests: timing, running statistics and the
// three-line report, on standard error or in the profile file.
#include <gtest/gtest.h>

#include <algorithm>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

const uint32_t kLength = 1000;

// The client's line of a report on this file's 1000-byte requests.
std::string ca(uint32_t d, uint32_t through, uint32_t peakCount, uint32_t maxPeak, uint32_t maxTaPeak,
               uint32_t peakAvg, uint32_t avg, uint32_t totalAvg) {
    return vt::ReportClientLine({d, kLength, through, peakCount, maxPeak, maxTaPeak, peakAvg, avg, totalAvg});
}

std::string ta(uint32_t span, uint32_t overhead, uint32_t start, uint32_t end) {
    return vt::ReportTaLine(span, overhead, start, end);
}

const std::string kXyz =
    vt::RecordText("X", 5, 5) + vt::RecordText("Y", 7, 12) + vt::RecordText("Z", 1, 13) + "\n"; // span 8

using vt::LevelWarning;

// The files of a process at the given level, and the record of a mapped
// 1000-byte buffer; the trusted application answers records X, Y, Z.
TeePassInfo startAt(int32_t level) {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    vt::WriteFile(vt::kLevelFile, "debug_log_level=" + std::to_string(level) + "\n");
    vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    return vt::Pass(b, 1, kLength);
}

void request(const TeePassInfo &p) { ASSERT_EQ(DecryptAddCodecPattern(&p), kLength); }

void dropConsole() {
    TakeStdout();
    TakeTranscript();
}

std::string decrypt258(const char *records = "720->108", const char *result = "TEEC_SUCCESS") {
    return vt::Decrypt258Line(1, kLength, kLength, records, result);
}

// --- where the report goes ----------------------------------------------

// Where a level's reports go.
enum class Output { StandardError, ProfileFile };

struct OutputCase {
    const char *name;
    int32_t level;
    bool warns; // every request prints the level's warning
    Output output;
};

const OutputCase kOutputs[] = {
    {"One", 1, false, Output::StandardError},
    {"Two", 2, false, Output::ProfileFile},
    {"Three", 3, true, Output::StandardError},
    {"MinusOne", -1, true, Output::StandardError},
    {"Int32Min", INT32_MIN, true, Output::StandardError},
};

class ReportOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ReportOutput, ByLevel) {
    const OutputCase c = GetParam();
    const bool toFile = c.output == Output::ProfileFile;
    vt::Fresh([&] {
        const TeePassInfo p = startAt(c.level);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}});
        const std::string warn = c.warns ? LevelWarning(c.level) : "";
        request(p);
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(c.level) + Banner() + warn);
        EXPECT_EQ(vt::FileExists(vt::kProfileFile), toFile);
        request(p);
        EXPECT_TEXT(TakeStdout(), warn);
        request(p);
        EXPECT_TEXT(TakeStdout(), warn);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), vt::kUnlocked);

        const std::string reports = ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz +
                                    ca(20, 50, 1, 40, 8, 40, 15, 23) + ta(8, 12, 3000, 3020) + kXyz;
        EXPECT_TEXT(TakeStderr(), toFile ? "" : reports);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), toFile ? reports : "");
    });
}

INSTANTIATE_TEST_SUITE_P(Levels, ReportOutput, ::testing::ValuesIn(kOutputs), vt::CaseName());

// --- no report until both kinds were seen -----------------------------

struct OrderCase {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> durations;
    std::string report; // of the third request
};

const OrderCase kOrders[] = {
    {"OrdinaryFirst",
     {{1000, 1010}, {2000, 2020}, {3000, 3040}},
     ca(40, 25, 1, 40, 8, 40, 15, 23) + ta(8, 32, 3000, 3040) + kXyz},
    {"PeakFirst",
     {{1000, 1040}, {2000, 2050}, {3000, 3010}},
     ca(10, 100, 2, 50, 8, 45, 10, 33) + ta(8, 2, 3000, 3010) + kXyz},
};

class FirstReport : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FirstReport, WaitsForAnOrdinaryAndAPeakRequest) {
    const OrderCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo p = startAt(1);
        vt::ScriptDurations(c.durations);
        request(p);
        request(p);
        EXPECT_TEXT(TakeStderr(), "");
        request(p);
        EXPECT_TEXT(TakeStderr(), c.report);
    });
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstReport, ::testing::ValuesIn(kOrders), vt::CaseName());

// --- the duration of a request ----------------------------------------

struct DurationCase {
    const char *name;
    vt::Sample start;
    vt::Sample end;
    std::string report;
};

// After an ordinary 5 ms request (span 2) and a 100 ms peak (span 50), the
// third request, with records X, Y, Z (span 8).
const DurationCase kDurations[] = {
    {"ThirtyIsOrdinary", {3, 0}, {3, 30}, ca(30, 33, 1, 100, 50, 100, 17, 45) + ta(8, 22, 3000, 3030)},
    {"ThirtyOneIsAPeak", {3, 0}, {3, 31}, ca(31, 32, 2, 100, 50, 65, 5, 45) + ta(8, 23, 3000, 3031)},
    {"ZeroCountsAsOne",
     {3, 500},
     {3, 500},
     ca(1, 1000, 1, 100, 50, 100, 3, 35) + ta(8, 4294967289u, 3500, 3500)},
    {"TieKeepsTheEarlierSpan", {3, 0}, {3, 100}, ca(100, 10, 2, 100, 50, 100, 5, 68) + ta(8, 92, 3000, 3100)},
    {"LongerTakesItsSpan", {3, 0}, {3, 101}, ca(101, 9, 2, 101, 8, 100, 5, 68) + ta(8, 93, 3000, 3101)},
    // The wall clock set back by 10 ms: the unsigned difference is a peak.
    {"ClockSetBack",
     {5, 0},
     {4, 990},
     ca(4294967286u, 0, 2, 4294967286u, 8, 45, 5, 31) + ta(8, 4294967278u, 5000, 4990)},
    // 4294967.295 s is 2^32 - 1 ms: the end sample wraps to 9.
    {"MillisecondsWrapBetweenSamples",
     {4294967, 295},
     {4294967, 305},
     ca(10, 100, 1, 100, 50, 100, 7, 38) + ta(8, 2, 4294967295u, 9)},
    // seconds * 1000 wraps before the milliseconds are added.
    {"SecondsTimesThousandWraps",
     {4294968, 0},
     {4294968, 20},
     ca(20, 50, 1, 100, 50, 100, 12, 41) + ta(8, 12, 704, 724)},
};

class Duration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Duration, CountsAndReports) {
    const DurationCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo p = startAt(1);
        vt::AnswerRecords({{"a", 1}, {"b", 3}});
        vt::ScriptDurations({{1000, 1005}});
        request(p);
        vt::AnswerRecords({{"c", 10}, {"d", 60}});
        vt::ScriptDurations({{2000, 2100}});
        request(p);
        EXPECT_TEXT(TakeStderr(), ca(100, 10, 1, 100, 50, 100, 5, 52) + ta(50, 50, 2000, 2100) +
                                      vt::RecordText("c", 10, 10) + vt::RecordText("d", 50, 60) + "\n");

        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        vt::ScriptClock({c.start, c.end});
        request(p);
        EXPECT_TEXT(TakeStderr(), c.report + kXyz);
        EXPECT_EQ(m_startTime.time, c.start.seconds);
        EXPECT_EQ(m_startTime.millitm, c.start.millis);
        EXPECT_EQ(m_endTime.time, c.end.seconds);
        EXPECT_EQ(m_endTime.millitm, c.end.millis);
        EXPECT_EQ(vt::ClockReads(), 6);
    });
}

INSTANTIATE_TEST_SUITE_P(Samples, Duration, ::testing::ValuesIn(kDurations), vt::CaseName());

// --- the trusted application's records --------------------------------

std::vector<vt::Record> numbered(size_t n) {
    std::vector<vt::Record> r;
    r.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        r.push_back({"r" + std::to_string(i), static_cast<uint32_t>(100 + 2 * i)});
    }
    return r;
}

std::string numberedLine(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += "[r" + std::to_string(i) + ":" + (i == 0 ? "100" : "2") + "(" + std::to_string(100 + 2 * i) +
             ")]";
    }
    return s + "\n";
}

struct RecordCase {
    const char *name;
    std::vector<uint8_t> bytes;
    size_t reported;
    const char *out; // parameter 2's size in the transcript
    uint32_t span;
    std::string line;
};

std::vector<uint8_t> withTail(std::vector<uint8_t> bytes, size_t extra) {
    bytes.resize(bytes.size() + extra, 0x41);
    return bytes;
}

const RecordCase kRecords[] = {
    {"ThreeRecords", vt::RecordBytes({{"X", 5}, {"Y", 12}, {"Z", 13}}), 108, "720->108", 8, kXyz},
    {"OneRecord", vt::RecordBytes({{"only", 42}}), 36, "720->36", 0, vt::RecordText("only", 42, 42) + "\n"},
    // Bytes are written but none reported.
    {"NoRecords", vt::RecordBytes({{"unreported", 1}}), 0, "720->0", 0, "\n"},
    {"LessThanOneRecord", vt::RecordBytes({{"cut", 9}}), 35, "720->35", 0, "\n"},
    {"PartialRecordIgnored", withTail(vt::RecordBytes({{"X", 5}, {"Y", 12}}), 20), 92, "720->92", 7,
     vt::RecordText("X", 5, 5) + vt::RecordText("Y", 7, 12) + "\n"},
    {"TwentyRecords", vt::RecordBytes(numbered(20)), 720, "720", 38, numberedLine(20)},
    {"NameOf32BytesWithoutZero", vt::RecordBytes({{std::string(32, 'N'), 7}, {"next", 9}}), 72, "720->72", 2,
     "[" + std::string(32, 'N') + ":7(7)]" + vt::RecordText("next", 2, 9) + "\n"},
    {"NameEndsAtItsZeroByte", vt::RecordBytes({{std::string("ab\0cd", 5), 3}}), 36, "720->36", 0,
     vt::RecordText("ab", 3, 3) + "\n"},
    {"TimestampsGoBack", vt::RecordBytes({{"late", 100}, {"early", 40}}), 72, "720->72", 4294967236u,
     vt::RecordText("late", 100, 100) + vt::RecordText("early", 4294967236, 40) + "\n"},
};

class Records : public ::testing::TestWithParam<RecordCase> {};

// An ordinary request first, then a 40 ms peak whose records are reported.
TEST_P(Records, SpanAndRecordLine) {
    const RecordCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo p = startAt(1);
        vt::AnswerRaw(c.bytes, c.reported);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
        request(p);
        dropConsole();
        request(p);
        EXPECT_TEXT(TakeTranscript(), decrypt258(c.out));
        EXPECT_TEXT(TakeStderr(),
                    ca(40, 25, 1, 40, c.span, 40, 10, 25) + ta(c.span, 40u - c.span, 2000, 2040) + c.line);
    });
}

INSTANTIATE_TEST_SUITE_P(Answers, Records, ::testing::ValuesIn(kRecords), vt::CaseName());

// More than the 720 bytes handed over: the client keeps the success and
// hands the larger size back with the buffer's 720 bytes, so the request
// succeeds and reports the 20 records that fit, not the 21st the trusted
// application had.
TEST(RecordsReportedBeyond720, AtMostTwentyAreReported) {
    for (const size_t reported : {size_t{721}, size_t{756}, size_t{1000}, size_t{100000}}) {
        vt::Fresh([&] {
            SCOPED_TRACE(reported);
            const TeePassInfo p = startAt(1);
            vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
            request(p);
            dropConsole();
            vt::AnswerRaw(vt::RecordBytes(numbered(21)), reported);
            request(p);
            EXPECT_TEXT(TakeStdout(), "");
            EXPECT_TEXT(TakeTranscript(), decrypt258(("720->" + std::to_string(reported)).c_str()));
            EXPECT_TEXT(TakeStderr(),
                        ca(40, 25, 1, 40, 38, 40, 10, 25) + ta(38, 2, 2000, 2040) + numberedLine(20));
        });
    }
}

// A client that copies nothing back when the size does not fit (3.10)
// leaves a temporary records buffer as the request found it: the library
// clears it before each profiled request, so the report shows no record of
// an earlier request as this one's, only empty ones. The session's block
// is the trusted application's memory itself: there it finds the 20
// records that fit, whatever the client copies.
TEST(RecordsReportedBeyond720, ToAnOldClientShowNoEarlierRecord) {
    for (const vt::Block block : {vt::Block::Refused, vt::Block::Made}) {
        for (const size_t reported : {size_t{721}, size_t{100000}}) {
            vt::Fresh([&] {
                SCOPED_TRACE(std::to_string(reported) + (block == vt::Block::Made ? " block" : " temporary"));
                tee_sim_set_copy_back(TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG);
                if (block == vt::Block::Refused) {
                    tee_sim_fail(TEE_SIM_ALLOCATE_SHARED_MEMORY, 0, 0, TEEC_ERROR_OUT_OF_MEMORY);
                }
                const TeePassInfo p = startAt(1);
                vt::AnswerRecords(numbered(20));
                vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
                request(p);
                dropConsole();
                vt::AnswerRaw(vt::RecordBytes(numbered(21)), reported);
                request(p);
                EXPECT_TEXT(TakeTranscript(),
                            vt::Decrypt258Line(1, kLength, kLength, "720->" + std::to_string(reported),
                                               "TEEC_SUCCESS", block));
                std::string empty;
                for (int i = 0; i < 20; ++i) {
                    empty += vt::RecordText("", 0, 0);
                }
                EXPECT_TEXT(TakeStderr(),
                            block == vt::Block::Made
                                ? ca(40, 25, 1, 40, 38, 40, 10, 25) + ta(38, 2, 2000, 2040) + numberedLine(20)
                                : ca(40, 25, 1, 40, 0, 40, 10, 25) + ta(0, 40, 2000, 2040) + empty + "\n");
            });
        }
    }
}

// What the trusted application finds in the records buffer: at a profiled
// level the library has cleared it; at level 0 the library leaves it alone
// (no work added to that path), and the client hands over what the last
// request left there.
TEST(RecordsBuffer, ClearedBeforeEachProfiledRequestOnly) {
    for (const int32_t level : {0, 1}) {
        vt::Fresh([&] {
            SCOPED_TRACE(level);
            const TeePassInfo p = startAt(level);
            request(p);
            request(p);
            std::vector<uint8_t> seen(720);
            ASSERT_EQ(svp_ta_sim_output_seen(seen.data(), seen.size()), 720u);
            std::vector<uint8_t> want(720, 0);
            if (level == 0) {
                // What the last request's records left; the rest of the
                // block is as the client made it.
                const std::vector<uint8_t> xyz = vt::RecordBytes({{"X", 5}, {"Y", 12}, {"Z", 13}});
                want.assign(xyz.begin(), xyz.end());
                seen.resize(want.size());
            }
            EXPECT_EQ(seen, want);
        });
    }
}

// --- failed requests --------------------------------------------------

// The samples are taken around the command whatever its result, but a
// failed request neither counts nor reports.
TEST(FailedRequest, WritesTheSamplesButTakesNoStatistics) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(1);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}, {4000, 4050}});
        request(p);
        dropConsole();
        tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, 1, TEEC_ERROR_BUSY);
        EXPECT_EQ(DecryptAddCodecPattern(&p), 0u);
        EXPECT_TEXT(TakeStdout(), vt::DecryptCommandFailed(0xffff000du) + vt::kFreeContext);
        EXPECT_EQ(m_startTime.time, 2);
        EXPECT_EQ(m_startTime.millitm, 0);
        EXPECT_EQ(m_endTime.time, 2);
        EXPECT_EQ(m_endTime.millitm, 40);
        request(p);
        EXPECT_TEXT(TakeStderr(), ""); // still no peak counted
        request(p);
        EXPECT_TEXT(TakeStderr(), ca(50, 20, 1, 50, 8, 50, 15, 26) + ta(8, 42, 4000, 4050) + kXyz);
    });
}

// An address that does not translate is refused before the clock is read.
TEST(FailedRequest, UnmappedAddressIsNotTimed) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(1);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
        request(p);
        dropConsole();
        const TeePassInfo unmapped = {0, 1, 0x7ff00000u, kLength};
        EXPECT_EQ(DecryptAddCodecPattern(&unmapped), 0u);
        EXPECT_TEXT(TakeStdout(), vt::NotMapped(0x7ff00000u));
        EXPECT_TEXT(TakeTranscript(), "");
        EXPECT_EQ(vt::ClockReads(), 2);
        EXPECT_EQ(m_startTime.time, 1);
        request(p);
        EXPECT_TEXT(TakeStderr(), ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz);
    });
}

// --- the profile file -------------------------------------------------

// Opened and emptied by the first profiled request, before any report; an
// existing regular file is reused.
TEST(ProfileFile, CreatedEmptyAtTheFirstProfiledRequest) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(2);
        vt::WriteFile(vt::kProfileFile, "a stale report from an earlier run\n");
        struct stat stale;
        ASSERT_EQ(lstat(vt::kProfileFile, &stale), 0);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
        request(p);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), "");
        struct stat st;
        ASSERT_EQ(lstat(vt::kProfileFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_ino, stale.st_ino); // emptied in place, not replaced
        request(p);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile),
                    ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz);
        EXPECT_TEXT(TakeStderr(), "");
    });
}

// The file is opened once: removing it from the folder does not make a
// later request create another.
TEST(ProfileFile, KeptOpenAcrossRequests) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(2);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}});
        request(p);
        ASSERT_EQ(unlink(vt::kProfileFile), 0);
        request(p);
        request(p);
        EXPECT_FALSE(vt::FileExists(vt::kProfileFile));
        ASSERT_EQ(UnLockAVBuffer(), 0);
        EXPECT_FALSE(vt::FileExists(vt::kProfileFile));
    });
}

struct ObstacleCase {
    const char *name;
    void (*plant)();
    void (*remove)();
};

const char kOutside[] = "outside.txt";
const char kOutsideContent[] = "not the library's to write\n";
const char kDanglingTarget[] = "tmp/planted_target";

void plantDirectory() { ASSERT_EQ(mkdir(vt::kProfileFile, 0755), 0); }
void removeDirectory() { ASSERT_EQ(rmdir(vt::kProfileFile), 0); }
void plantLinkToFile() { ASSERT_EQ(symlink("../outside.txt", vt::kProfileFile), 0); }
void plantDanglingLink() { ASSERT_EQ(symlink("planted_target", vt::kProfileFile), 0); }
void plantFifo() { ASSERT_EQ(mkfifo(vt::kProfileFile, 0644), 0); }
void removeEntry() { ASSERT_EQ(unlink(vt::kProfileFile), 0); }

const ObstacleCase kObstacles[] = {
    {"Directory", plantDirectory, removeDirectory},
    {"LinkToAFileOutside", plantLinkToFile, removeEntry},
    {"DanglingLink", plantDanglingLink, removeEntry},
    {"Fifo", plantFifo, removeEntry},
};

class ProfileFileRefused : public ::testing::TestWithParam<ObstacleCase> {};

// Whatever sits at the path instead of a regular file is left alone; the
// requests meanwhile are not counted, and each one tries again.
TEST_P(ProfileFileRefused, SkipsTheProfilingUntilItCanBeOpened) {
    const ObstacleCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo p = startAt(2);
        vt::WriteFile(kOutside, kOutsideContent);
        c.plant();
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}, {4000, 4050}});
        request(p);
        request(p);
        struct stat planted;
        ASSERT_EQ(lstat(vt::kProfileFile, &planted), 0); // still there, untouched
        EXPECT_TEXT(TakeStdout(), vt::LevelBanner(2) + Banner());
        EXPECT_TEXT(TakeStderr(), "");
        EXPECT_FALSE(vt::FileExists(kDanglingTarget));
        EXPECT_TEXT(vt::ReadFile(kOutside), kOutsideContent);

        c.remove();
        request(p);
        request(p);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        // Only the two requests after the path was cleared are counted.
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile),
                    ca(50, 20, 1, 50, 8, 50, 20, 35) + ta(8, 42, 4000, 4050) + kXyz);
        EXPECT_FALSE(vt::FileExists(kDanglingTarget));
        EXPECT_TEXT(vt::ReadFile(kOutside), kOutsideContent);
        EXPECT_EQ(vt::ClockReads(), 8);
    });
}

INSTANTIATE_TEST_SUITE_P(Obstacles, ProfileFileRefused, ::testing::ValuesIn(kObstacles), vt::CaseName());

struct EndCase {
    const char *name;
    void (*prepare)(const TeePassInfo &p); // once, before the first end (nullptr: nothing)
    int (*end)();
    int result;
    std::string (*console)();    // what each end prints
    std::string (*transcript)(); // what each end sends (nullptr: not compared)
    void (*restore)();           // before the next requests (nullptr: nothing)
    bool reopens;                // the next request opens a session
};

// The session closed by a failed request, and no trusted application that
// opens: the unlock fails before its command, and must still end the file.
void closeAndMakeUnreachable(const TeePassInfo &p) {
    tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, 1, TEEC_ERROR_BUSY);
    EXPECT_EQ(DecryptAddCodecPattern(&p), 0u);
    tee_sim_fail(TEE_SIM_OPEN_SESSION, 0, 0, TEEC_ERROR_TARGET_DEAD);
    dropConsole();
}

const EndCase kEnds[] = {
    {"Lock", nullptr, LockAVBuffer, 0, [] { return vt::kLockLine; }, [] { return std::string(); }, nullptr,
     false},
    {"Unlock", nullptr, UnLockAVBuffer, 0, [] { return vt::kUnlocked; },
     [] { return vt::Unlock254Line() + CloseLines(); }, nullptr, true},
    {"UnlockUnreachable", closeAndMakeUnreachable, UnLockAVBuffer, 1, [] { return vt::kUnlockSelectFailed; },
     nullptr, tee_sim_clear_failures, true},
};

class ProfileFileEnded : public ::testing::TestWithParam<EndCase> {};

// Ending the file leaves it complete; the next profiled request creates it
// anew, emptied, while the statistics carry on.
TEST_P(ProfileFileEnded, NextRequestStartsItAfresh) {
    const EndCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo p = startAt(2);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}});
        request(p);
        request(p);
        dropConsole();
        if (c.prepare != nullptr) {
            c.prepare(p);
        }
        ASSERT_EQ(c.end(), c.result);
        EXPECT_TEXT(TakeStdout(), c.console());
        const std::string sent = TakeTranscript();
        if (c.transcript != nullptr) {
            EXPECT_TEXT(sent, c.transcript());
        }
        const std::string first = ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz;
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), first);
        // A second end finds nothing left to close.
        ASSERT_EQ(c.end(), c.result);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), first);
        dropConsole();
        if (c.restore != nullptr) {
            c.restore();
        }

        vt::ScriptDurations({{3000, 3020}, {4000, 4006}});
        request(p);
        EXPECT_TEXT(TakeTranscript(), (c.reopens ? OpenLines() : "") + decrypt258());
        request(p);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), ca(20, 50, 1, 40, 8, 40, 15, 23) + ta(8, 12, 3000, 3020) +
                                                        kXyz + ca(6, 166, 1, 40, 8, 40, 12, 19) +
                                                        ta(8, 4294967294u, 4000, 4006) + kXyz);
        EXPECT_TEXT(TakeStderr(), "");
        EXPECT_EQ(vt::Balance().misuses, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Ends, ProfileFileEnded, ::testing::ValuesIn(kEnds), vt::CaseName());

// UnLockAVBufferEx closes the session but not the profile file: the
// reports after it follow the earlier ones in the same file, which is
// neither closed nor emptied.
TEST(ProfileFile, KeptOpenByUnLockAVBufferEx) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(2);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}});
        request(p);
        request(p);
        struct stat opened;
        ASSERT_EQ(lstat(vt::kProfileFile, &opened), 0);
        dropConsole();
        SvpHandle h;
        memset(&h, 0, sizeof h);
        h.taUuid = TA_SVP_UUID;
        ASSERT_EQ(UnLockAVBufferEx(&h, VARNOK_SVP_HANDLE_SIZE), 0);
        EXPECT_TEXT(TakeStdout(), vt::kFreeContext);
        EXPECT_TEXT(TakeTranscript(), vt::Unlock254Line() + CloseLines());
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), ""); // the report still waits in the stream

        request(p);
        EXPECT_TEXT(TakeTranscript(), OpenLines() + decrypt258());
        ASSERT_EQ(UnLockAVBuffer(), 0);
        struct stat ended;
        ASSERT_EQ(lstat(vt::kProfileFile, &ended), 0);
        EXPECT_EQ(ended.st_ino, opened.st_ino);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) +
                                                        kXyz + ca(20, 50, 1, 40, 8, 40, 15, 23) +
                                                        ta(8, 12, 3000, 3020) + kXyz);
        EXPECT_TEXT(TakeStderr(), "");
    });
}

// Unlocking at level 1 must not close standard error, the report stream.
TEST(StandardErrorReports, SurviveUnlock) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(1);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}});
        request(p);
        request(p);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        ASSERT_GE(fputs("still open\n", stderr), 0);
        request(p);
        EXPECT_TEXT(TakeStderr(), ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz +
                                      "still open\n" + ca(20, 50, 1, 40, 8, 40, 15, 23) +
                                      ta(8, 12, 3000, 3020) + kXyz);
        EXPECT_FALSE(vt::FileExists(vt::kProfileFile));
    });
}

// The level settles only when 265 gets through; if it then differs from
// the one the file was opened for, the file is closed and reports follow
// the new level.
TEST(ProfileFile, ClosedWhenARetriedLevelLeavesTwo) {
    vt::Fresh([] {
        const TeePassInfo p = startAt(2);
        tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_LOG_LEVEL, 0, TEEC_ERROR_GENERIC);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}});
        request(p);
        request(p);
        const std::string first = ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz;

        tee_sim_clear_failures();
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        dropConsole();
        request(p);
        EXPECT_TEXT(TakeTranscript(), vt::Level265Line(1) + decrypt258());
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), first); // complete: closed, not merely left behind
        EXPECT_TEXT(TakeStderr(), ca(20, 50, 1, 40, 8, 40, 15, 23) + ta(8, 12, 3000, 3020) + kXyz);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), first);
    });
}

// --- a forked child ---------------------------------------------------

struct ForkCase {
    const char *name;
    void (*child)(const TeePassInfo &p); // what the child does before exit()
};

void childExits(const TeePassInfo & /*p*/) {}
void childRequests(const TeePassInfo &p) {
    for (int i = 0; i < 3; ++i) {
        if (DecryptAddCodecPattern(&p) != kLength) {
            vt::ExitChild(3);
        }
    }
}
void childUnlocks(const TeePassInfo & /*p*/) {
    if (UnLockAVBuffer() != 0) {
        vt::ExitChild(3);
    }
}

const ForkCase kForks[] = {
    {"Exits", childExits},
    {"RequestsThenExits", childRequests},
    {"UnlocksThenExits", childUnlocks},
};

class ForkedChild : public ::testing::TestWithParam<ForkCase> {};

// The parent's reports still in the stream's buffer when it forks are the
// parent's to write: the child's exit, its unlock or its own requests at
// level 2 neither write them a second time nor empty the file.
TEST_P(ForkedChild, NeverWritesTheParentsReports) {
    const ForkCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo p = startAt(2);
        vt::ScriptDurations({{1000, 1010}, {2000, 2040}, {3000, 3020}, {4000, 4050}});
        request(p);
        request(p);
        request(p);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), ""); // two reports wait in the buffer
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.child(p);
            exit(0); // NOLINT(concurrency-mt-unsafe): the child's own, single-threaded exit
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child ended with status " << status;
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), "");
        request(p);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile),
                    ca(40, 25, 1, 40, 8, 40, 10, 25) + ta(8, 32, 2000, 2040) + kXyz +
                        ca(20, 50, 1, 40, 8, 40, 15, 23) + ta(8, 12, 3000, 3020) + kXyz +
                        ca(50, 20, 2, 50, 8, 45, 15, 30) + ta(8, 42, 4000, 4050) + kXyz);
        EXPECT_TEXT(TakeStderr(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Children, ForkedChild, ::testing::ValuesIn(kForks), vt::CaseName());

} // namespace
