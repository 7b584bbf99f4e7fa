// SPDX-License-Identifier: BSD-2-Clause
// varnok-profile on reports that the library itself wrote (the test copy,
// with scripted clock and trusted-application records), on console
// captures made from them, and on inputs that are not reports at all.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "profile_tool.h"

namespace {

const uint32_t kLength = 1000;

struct Request {
    uint32_t start;
    uint32_t end;
    std::vector<vt::Record> records;
};

// A stream played through the library at the given level; returns what
// the reports went to: the profile file at level 2, standard error else.
std::string play(int32_t level, const std::vector<Request> &requests) {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    vt::WriteFile(vt::kLevelFile, "debug_log_level=" + std::to_string(level) + "\n");
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    const TeePassInfo pass = vt::Pass(b, 1, kLength);
    for (const Request &r : requests) {
        vt::AnswerRecords(r.records);
        vt::ScriptDurations({{r.start, r.end}});
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
    }
    EXPECT_EQ(UnLockAVBuffer(), 0);
    vt::TakeStdout();
    return level == 2 ? vt::ReadFile(vt::kProfileFile) : vt::TakeStderr();
}

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string takeStream(FILE *f, char *const *buf, const size_t *size) {
    fclose(f);
    std::string s(*buf, *size);
    free(*buf);
    return s;
}

ToolRun tool(const std::vector<std::string> &args) {
    std::vector<std::string> all{"varnok-profile"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(all.size() + 1);
    // Non-const: data() gives the char * that argv holds.
    // cppcheck-suppress constVariableReference
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char *outBuf = nullptr;
    size_t outSize = 0;
    char *errBuf = nullptr;
    size_t errSize = 0;
    FILE *out = open_memstream(&outBuf, &outSize);
    FILE *err = open_memstream(&errBuf, &errSize);
    ToolRun r;
    r.status = vp::runTool(static_cast<int>(all.size()), argv.data(), out, err);
    r.out = takeStream(out, &outBuf, &outSize);
    r.err = takeStream(err, &errBuf, &errSize);
    return r;
}

// The numbers of the summary's row that begins with the label.
std::vector<long long> row(const std::string &summary, const std::string &label) {
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, label.size() + 3, "  " + label + " ") == 0) {
            // Figures at the clock's resolution carry a mark.
            std::string figures = line.substr(label.size() + 2);
            std::replace(figures.begin(), figures.end(), '~', ' ');
            std::istringstream fields(figures);
            std::vector<long long> v;
            long long n = 0;
            while (fields >> n) {
                v.push_back(n);
            }
            return v;
        }
    }
    ADD_FAILURE() << "no row " << label << " in\n" << summary;
    return {};
}

std::string firstLine(const std::string &s) { return s.substr(0, s.find('\n')); }

std::string readLine(const std::string &summary, const std::string &start) {
    const size_t at = summary.find(start);
    return at == std::string::npos ? std::string() : firstLine(summary.substr(at));
}

// --- end to end: the library's reports, the tool's statistics ---------

struct StageWant {
    std::string name;
    std::vector<long long> figures; // p50, p99, max; empty: the first record, no step
};

struct EndToEndCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    int32_t level;
    std::vector<Request> requests;
    size_t reports;
    std::vector<long long> duration; // p50, p90, p99, max
    std::vector<long long> span;
    std::vector<long long> outside;
    size_t peaks;
    std::vector<StageWant> stages;
    std::vector<uint64_t> slowest; // report numbers, slowest first
    const char *coverage;
};

std::vector<vt::Record> xyz(uint32_t x, uint32_t y, uint32_t z) { return {{"X", x}, {"Y", y}, {"Z", z}}; }

const EndToEndCase kEndToEnd[] = {
    {"OrdinaryThenPeaksAtLevel2",
     2,
     {{1000, 1010, xyz(100, 103, 105)},
      {2000, 2040, xyz(200, 230, 235)},
      {3000, 3020, xyz(300, 310, 318)},
      {4000, 4005, xyz(400, 401, 403)},
      {5000, 5035, xyz(500, 520, 532)}},
     4, // the first request waits for a peak
     {20, 40, 40, 40},
     {18, 35, 35, 35},
     {2, 5, 5, 5},
     2,
     {{"X", {}}, {"Y", {10, 30, 30}}, {"Z", {5, 12, 12}}},
     {1, 4, 2, 3},
     "The first report is the first peak"},
    {"PeaksFirstAtLevel1",
     1,
     {{1000, 1050, {{"only", 7}}},
      {2000, 2045, {{"only", 8}}},
      {3000, 3010, {{"only", 9}}},
      {4000, 4031, {{"only", 10}}},
      {5000, 5030, {{"only", 11}}}},
     3,
     {30, 31, 31, 31}, // 30 ms is ordinary, 31 a peak
     {0, 0, 0, 0},
     {30, 31, 31, 31},
     1,
     {{"only", {}}},
     {2, 3, 1},
     "up to 2 peaks came"},
    {"NamesWithTheFormatsOwnCharacters",
     2,
     {{1000, 1001, {{"a:1(1)]b", 50}, {"[x]", 52}, {"y,z", 53}}},
      {2000, 2100, {{"a:1(1)]b", 60}, {"[x]", 90}, {"y,z", 150}}}},
     1,
     {100, 100, 100, 100},
     {90, 90, 90, 90},
     {10, 10, 10, 10},
     1,
     {{"a:1(1)]b", {}}, {"[x]", {30, 30, 30}}, {"y,z", {60, 60, 60}}},
     {1},
     "The first report is the first peak"},
    {"NoRecords",
     2,
     {{1000, 1000, {}}, {2000, 2040, {}}, {3000, 3003, {}}},
     2,
     {3, 40, 40, 40},
     {0, 0, 0, 0},
     {3, 40, 40, 40},
     1,
     {},
     {1, 2},
     "The first report is the first peak"},
};

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEnd, StatisticsOfTheLibrarysReports) {
    const EndToEndCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("profile.txt", play(c.level, c.requests));
        const ToolRun r = tool({"profile.txt", "--csv", "profile.csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstLine(r.out),
                  "varnok-profile: " + std::to_string(c.reports) +
                      " reports read, 0 skipped (0 cut off at the end of an input, 0 broken "
                      "by other output or not in the report format)");
        EXPECT_EQ(row(r.out, "duration"), c.duration);
        EXPECT_EQ(row(r.out, "TA span"), c.span);
        EXPECT_EQ(row(r.out, "CA-TA"), c.outside);
        EXPECT_NE(
            r.out.find("peaks over 30 ms: " + std::to_string(c.peaks) + " of " + std::to_string(c.reports)),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.coverage), std::string::npos) << r.out;
        // Stages in order of first appearance, and no others.
        const std::string table = r.out.substr(r.out.find("TA stages"));
        std::vector<std::string> shown;
        {
            std::istringstream lines(table.substr(0, table.find("\n\n")));
            std::string line;
            std::getline(lines, line); // the title
            std::getline(lines, line); // the column names
            while (std::getline(lines, line) && line.compare(0, 4, "  ~ ") != 0 &&
                   line.compare(0, 4, "    ") != 0 && line.compare(0, 11, "  The table") != 0) {
                std::istringstream words(line);
                std::string name;
                words >> name;
                shown.push_back(name);
            }
        }
        std::vector<std::string> wanted;
        wanted.reserve(c.stages.size());
        for (const StageWant &s : c.stages) {
            wanted.push_back(s.name);
        }
        EXPECT_EQ(shown, wanted) << table;
        size_t at = 0;
        for (const StageWant &s : c.stages) {
            const size_t here = table.find("\n  " + s.name + " ", at);
            ASSERT_NE(here, std::string::npos) << s.name << " in\n" << table;
            at = here + 1;
            if (s.figures.empty()) {
                EXPECT_NE(readLine(table.substr(here + 1), "  " + s.name).find("no step"), std::string::npos);
            } else {
                std::vector<long long> got = row(table, s.name);
                ASSERT_GE(got.size(), 3u);
                got.resize(3);
                EXPECT_EQ(got, s.figures) << s.name;
            }
        }
        // The slowest requests, slowest first.
        std::istringstream slow(r.out.substr(r.out.find("slowest")));
        std::string line;
        std::getline(slow, line);
        std::getline(slow, line);
        for (const uint64_t report : c.slowest) {
            ASSERT_TRUE(std::getline(slow, line));
            EXPECT_EQ(std::stoull(line), report) << line;
        }
        // One CSV row per report, after the header.
        const std::string csv = vt::ReadFile("profile.csv");
        EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), c.reports + 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Streams, EndToEnd, ::testing::ValuesIn(kEndToEnd),
                         [](const ::testing::TestParamInfo<EndToEndCase> &i) { return i.param.name; });

TEST(Csv, EveryFieldOfAReport) {
    vt::Fresh([] {
        vt::WriteFile("p.txt",
                      play(2, {{1000, 1010, xyz(1, 2, 3)}, {4294967290u, 40, {{"a,\"b\"", 7}, {"c", 47}}}}));
        ASSERT_EQ(tool({"p.txt", "--csv", "p.csv"}).status, 0);
        const std::string csv = vt::ReadFile("p.csv");
        const std::string rows = csv.substr(csv.find('\n') + 1);
        // The wrapped samples give 46 ms, a peak; the name is quoted.
        EXPECT_EQ(rows,
                  "p.txt,1,1,46,1000,21,1,46,40,46,10,28,40,6,4294967290,40,2,\"a,\"\"b\"\"\",7,7,c,40,47\n")
            << vt::ReadFile("p.txt");
    });
}

// --- captures: the reports among other output -------------------------

const std::vector<Request> kCaptureStream = {
    {1000, 1010, xyz(100, 101, 102)}, {2000, 2040, xyz(200, 230, 239)}, {3000, 3007, xyz(300, 303, 304)},
    {4000, 4033, xyz(400, 402, 430)}, {5000, 5002, xyz(500, 500, 501)},
};

std::vector<std::string> splitLines(const std::string &s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) {
        lines.push_back(l);
    }
    return lines;
}

std::string joinLines(const std::vector<std::string> &lines, const char *end = "\n") {
    std::string s;
    for (const std::string &l : lines) {
        s += l + end;
    }
    return s;
}

struct CaptureCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    // Makes the capture from the library's console output (the banner on
    // standard output, then the reports on standard error).
    std::function<std::string(const std::string &console, const std::string &reports)> capture;
    uint64_t reports;
    uint64_t cutOff;
    uint64_t broken;
    std::vector<long long> duration; // p50, p90, p99, max
};

const CaptureCase kCaptures[] = {
    {"AsWritten", [](const std::string &, const std::string &rep) { return rep; }, 4, 0, 0, {7, 40, 40, 40}},
    {"WithTheLibrarysConsole",
     [](const std::string &con, const std::string &rep) { return con + rep + "....... unlock av buffer\n"; },
     4,
     0,
     0,
     {7, 40, 40, 40}},
    {"KernelTimestamps",
     [](const std::string &, const std::string &rep) {
         std::vector<std::string> lines = splitLines(rep);
         for (size_t i = 0; i < lines.size(); ++i) {
             // The timestamp grows a digit half way.
             lines[i] = (i < 6 ? "[    9.99" : "[   10.00") + std::to_string(i) + "] " + lines[i];
         }
         return joinLines(lines);
     },
     4,
     0,
     0,
     {7, 40, 40, 40}},
    {"TagsAndCarriageReturns",
     [](const std::string &, const std::string &rep) {
         std::vector<std::string> lines = splitLines(rep);
         for (std::string &l : lines) {
             l.insert(0, "I/media(1234): ");
         }
         return joinLines(lines, "\r\n");
     },
     4,
     0,
     0,
     {7, 40, 40, 40}},
    {"ForeignLinesBetweenReportLines",
     [](const std::string &, const std::string &rep) {
         std::vector<std::string> out;
         for (const std::string &l : splitLines(rep)) {
             out.push_back(l);
             out.push_back("[  3.1] usb 1-1: new high-speed USB device number 2 using ehci");
         }
         return joinLines(out);
     },
     4,
     0,
     0,
     {7, 40, 40, 40}},
    {"ALineBrokenByOtherOutput",
     [](const std::string &, const std::string &rep) {
         std::vector<std::string> lines = splitLines(rep);
         lines[3].insert(20, vt::DecryptCommandFailed(0xffff0000u));
         return joinLines(lines);
     },
     3,
     0,
     1,
     {33, 40, 40, 40}}, // the second report (7 ms) is lost
    {"CutOffInTheLastRecordLine",
     [](const std::string &, const std::string &rep) { return rep.substr(0, rep.size() - 12); },
     3,
     1,
     0,
     {33, 40, 40, 40}}, // the last (2 ms) is lost
    {"CutOffAfterTheClientLine",
     [](const std::string &, const std::string &rep) {
         std::vector<std::string> lines = splitLines(rep);
         lines.resize(lines.size() - 2);
         return joinLines(lines);
     },
     3,
     1,
     0,
     {33, 40, 40, 40}}, // the last (2 ms) is lost
};

class Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, FindsTheReports) {
    const CaptureCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
        const TeePassInfo pass = vt::Pass(b, 1, kLength);
        for (const Request &r : kCaptureStream) {
            vt::AnswerRecords(r.records);
            vt::ScriptDurations({{r.start, r.end}});
            ASSERT_EQ(DecryptAddCodecPattern(&pass), kLength);
        }
        const std::string console = vt::TakeStdout();
        vt::WriteFile("capture.txt", c.capture(console, vt::TakeStderr()));
        const ToolRun r = tool({"capture.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstLine(r.out), "varnok-profile: " + std::to_string(c.reports) + " reports read, " +
                                        std::to_string(c.cutOff + c.broken) + " skipped (" +
                                        std::to_string(c.cutOff) + " cut off at the end of an input, " +
                                        std::to_string(c.broken) +
                                        " broken by other output or not in the report format)");
        EXPECT_EQ(row(r.out, "duration"), c.duration) << r.out;
        EXPECT_EQ(row(r.out, "Y").at(2), 30); // the longest step of Y, from the 40 ms request
    });
}

INSTANTIATE_TEST_SUITE_P(Captures, Capture, ::testing::ValuesIn(kCaptures),
                         [](const ::testing::TestParamInfo<CaptureCase> &i) { return i.param.name; });

// --- wrapped counters ---------------------------------------------------

struct WrapCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    std::vector<Request> requests;
    std::vector<long long> duration; // of the reports: p50, p90, p99, max
    const char *libraryFigures;      // the library's own line at the last report
};

const WrapCase kWraps[] = {
    // The millisecond count (seconds * 1000 + ms) wraps between the samples.
    {"ClockCountWraps",
     {{1000, 1005, xyz(1, 2, 3)}, {4294967290u, 40, xyz(4, 5, 6)}, {4294967295u, 9, xyz(7, 8, 9)}},
     {10, 46, 46, 46},
     "peak_count 1, max_peak 46, max_TA_peak 2"},
    // A clock set back gives a duration near 2^32, and the library's sums
    // wrap: its own averages are then meaningless, the tool's are not.
    {"ClockSetBackAndSumsWrap",
     {{1000, 1005, xyz(1, 2, 3)},
      {3000000000u, 1000000000u, xyz(4, 5, 6)},
      {3000000000u, 1000000000u, xyz(7, 8, 9)},
      {2000, 2010, xyz(10, 11, 12)}},
     {2294967296, 2294967296, 2294967296, 2294967296},
     "peak_count 2, max_peak 2294967296, max_TA_peak 2"},
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, CountersAreReadModulo2To32) {
    const WrapCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("p.txt", play(2, c.requests));
        const ToolRun r = tool({"p.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(firstLine(r.out).find(" 0 skipped"), std::string::npos) << r.out;
        EXPECT_EQ(row(r.out, "duration"), c.duration) << r.out;
        EXPECT_NE(r.out.find(c.libraryFigures), std::string::npos) << r.out;
    });
}

INSTANTIATE_TEST_SUITE_P(Counters, Wrap, ::testing::ValuesIn(kWraps),
                         [](const ::testing::TestParamInfo<WrapCase> &i) { return i.param.name; });

// --- inputs -------------------------------------------------------------

struct InputCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    std::string content;
    int status;
    const char *summary;
};

const InputCase kInputs[] = {
    {"Empty", "", 0, "varnok-profile: 0 reports read, 0 skipped"},
    {"OnlyOtherOutput", "[version] VARNOK\n\x01\x02 binary\nno newline", 0, "3 other lines ignored"},
    {"AnOrphanTrustedApplicationLine", "  ===== [TA][0]  CA-TA [1] prevInvoke 5 afterInvoke 6\n[X:5(5)]\n", 0,
     "0 reports read, 1 skipped (0 cut off at the end of an input, 1 broken"},
    {"NumbersBeyond32Bits",
     "  ===== [CA][4294967296] length(1) through(0)/ms peak_count(1) max_peak(1) max_TA_peak(0) peak_avg(1) "
     "avg(1) total_avg(1)\n",
     0, "1 report lines unreadable"},
    {"OneVeryLongLine", std::string(100000, 'x') + "\n", 0, "1 other lines ignored"},
};

class Input : public ::testing::TestWithParam<InputCase> {};

TEST_P(Input, IsReadWithoutFailing) {
    const InputCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("in.txt", c.content);
        const ToolRun r = tool({"in.txt"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    });
}

INSTANTIATE_TEST_SUITE_P(Inputs, Input, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<InputCase> &i) { return i.param.name; });

TEST(Inputs, SeveralFilesAndStandardInput) {
    vt::Fresh([] {
        const std::string reports = play(2, kCaptureStream);
        vt::WriteFile("a.txt", reports);
        // Standard input: the same reports again, the last one cut off.
        vt::WriteFile("b.txt", reports.substr(0, reports.size() - 5));
        const int fd = open("b.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dup2(fd, 0), 0);
        close(fd);
        const ToolRun r = tool({"a.txt", "missing.txt", "-"});
        EXPECT_EQ(r.status, 1); // one input could not be read, the others were
        EXPECT_NE(r.err.find("cannot read missing.txt"), std::string::npos) << r.err;
        EXPECT_EQ(firstLine(r.out),
                  "varnok-profile: 7 reports read, 1 skipped (1 cut off at the end of an input, 0 "
                  "broken by other output or not in the report format)");
        EXPECT_NE(r.out.find("(stdin):"), std::string::npos) << r.out; // where a peak of it was
    });
}

// A record line the old search gave up on (it read the line from a later
// '[' instead): 50 records' worth of "[:0(0)]" that read only as 20
// records whose names hold the others.
TEST(Inputs, ARecordLineThatHoldsMoreRecordsThanItCan) {
    vt::Fresh([] {
        std::string records;
        for (int i = 0; i < 50; ++i) {
            records += "[:0(0)]";
        }
        vt::WriteFile("in.txt",
                      "  ===== [CA][40] length(40) through(1)/ms peak_count(1) max_peak(40) max_TA_peak(0) "
                      "peak_avg(40) avg(1) total_avg(20)\n"
                      "  ===== [TA][0]  CA-TA [40] prevInvoke 2000 afterInvoke 2040\n" +
                          records + "\n");
        const ToolRun r = tool({"in.txt", "--csv", "in.csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(firstLine(r.out),
                  "varnok-profile: 1 reports read, 0 skipped (0 cut off at the end of an input, 0 "
                  "broken by other output or not in the report format)");
        // The earliest names that leave room for the rest: 12 empty ones,
        // one that holds 2 records, then 7 that hold 4 each.
        std::string want = "in.txt,1,1,40,40,1,1,40,0,40,1,20,0,40,2000,2040,20";
        for (int i = 0; i < 12; ++i) {
            want += ",,0,0";
        }
        want += ",:0(0)][:0(0)][,0,0";
        for (int i = 0; i < 7; ++i) {
            want += ",:0(0)][:0(0)][:0(0)][:0(0)][,0,0";
        }
        const std::string csv = vt::ReadFile("in.csv");
        EXPECT_EQ(csv.substr(csv.find('\n') + 1), want + "\n");
    });
}

TEST(Inputs, BadCommandLines) {
    EXPECT_EQ(tool({}).status, 2);
    EXPECT_EQ(tool({"--plot-size", "12", "x.txt"}).status, 2);
    EXPECT_EQ(tool({"--frobnicate", "x.txt"}).status, 2);
    const ToolRun help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: varnok-profile"), std::string::npos);
}

// --- the picture --------------------------------------------------------

struct PictureCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *file;
    const char *size;
    unsigned width;
    unsigned height;
};

const PictureCase kPictures[] = {
    {"DefaultPng", "profile.png", nullptr, 1200, 900},
    {"SizedPng", "it's here.png", "640x480", 640, 480},
    {"Svg", "profile.svg", "800x600", 800, 600},
};

class Picture : public ::testing::TestWithParam<PictureCase> {};

uint32_t bigEndian(const std::string &s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

TEST_P(Picture, GnuplotDrawsItAtTheStatedSize) {
    if (vp::findGnuplot().empty()) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    const PictureCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("p.txt", play(2, kCaptureStream));
        std::vector<std::string> args{"p.txt", "--plot", c.file};
        if (c.size != nullptr) {
            args.insert(args.end(), {"--plot-size", c.size});
        }
        const ToolRun r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("picture: ") + c.file), std::string::npos);
        const std::string picture = vt::ReadFile(c.file);
        if (std::string(c.file).find(".png") != std::string::npos) {
            ASSERT_GE(picture.size(), 24u);
            EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
            EXPECT_EQ(picture.substr(12, 4), "IHDR");
            EXPECT_EQ(bigEndian(picture, 16), c.width);
            EXPECT_EQ(bigEndian(picture, 20), c.height);
        } else {
            EXPECT_NE(picture.find("<svg"), std::string::npos);
            EXPECT_NE(picture.find("width=\"" + std::to_string(c.width) + "\""), std::string::npos);
            EXPECT_NE(picture.find("height=\"" + std::to_string(c.height) + "\""), std::string::npos);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Pictures, Picture, ::testing::ValuesIn(kPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &i) { return i.param.name; });

TEST(Picture, WithoutGnuplotEverythingElseIsDone) {
    vt::Fresh([] {
        vt::WriteFile("p.txt", play(2, kCaptureStream));
        ASSERT_EQ(mkdir("nothing", 0755), 0);
        setenv("PATH", "nothing", 1);
        const ToolRun r = tool({"p.txt", "--plot", "p.png", "--csv", "p.csv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(firstLine(r.out).find("4 reports read"), std::string::npos);
        EXPECT_FALSE(vt::FileExists("p.png"));
        const std::string csv = vt::ReadFile("p.csv");
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);
    });
}

TEST(Picture, NeedsReportsAndAKnownFormat) {
    vt::Fresh([] {
        vt::WriteFile("empty.txt", "");
        ToolRun r = tool({"empty.txt", "--plot", "p.png"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no reports: no picture written"), std::string::npos) << r.err;
        r = tool({"empty.txt", "--plot", "p.jpg"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("must end in .png or .svg"), std::string::npos) << r.err;
    });
}

// --- output hygiene -----------------------------------------------------

// The files of the scratch folder, sorted.
std::vector<std::string> filesHere() {
    std::vector<std::string> names;
    DIR *d = opendir(".");
    if (d == nullptr) {
        ADD_FAILURE() << "cannot list the scratch folder";
        return names;
    }
    while (const struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

struct NameCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *option;
    std::string file;
    const char *shown; // in the message, escaped
};

const NameCase kControlNames[] = {
    {"NewlineInThePicturesName", "--plot", "x\nsystem \"touch PWNED\"\ny.png",
     "--plot x\\x0asystem \"touch PWNED\"\\x0ay.png: the name holds a control character (\\x0a)"},
    {"CarriageReturn", "--plot", "a\rb.svg",
     "--plot a\\x0db.svg: the name holds a control character (\\x0d)"},
    {"EscapeInTheCsvName", "--csv", "\x1b[2Jx.csv",
     "--csv \\x1b[2Jx.csv: the name holds a control character (\\x1b)"},
    {"Delete", "--csv", "x\x7f.csv", "--csv x\\x7f.csv: the name holds a control character (\\x7f)"},
    {"Tab", "--plot", "a\tb.png", "--plot a\\x09b.png: the name holds a control character (\\x09)"},
};

class ControlName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ControlName, IsRefusedBeforeAnythingIsDone) {
    const NameCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("p.txt", play(2, kCaptureStream));
        const std::vector<std::string> before = filesHere();
        const ToolRun r = tool({"p.txt", c.option, c.file});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("varnok-profile: ") + c.shown + "; give a name without one\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(filesHere(), before); // no PWNED, no output
    });
}

INSTANTIATE_TEST_SUITE_P(Outputs, ControlName, ::testing::ValuesIn(kControlNames),
                         [](const ::testing::TestParamInfo<NameCase> &i) { return i.param.name; });

// Stage names are the trusted application's: whatever they hold reaches
// gnuplot only as the text of a title.
TEST(Picture, HostileStageNamesStayText) {
    const std::vector<std::string> names = {
        "'; system \"touch PWNED1\"; '",
        "\"; system(\"touch PWNED2\") #",
        "`touch PWNED3`",
        "@PWNED4 !touch PWNED5",
        "EOD",
        "\x1b]0;title\x07 \\' ''",
        "\rEOD\rsystem 'x'",
    };
    // A newline in a name breaks its report (the line ends there): what
    // follows is read as other output and reaches nothing.
    const std::vector<std::string> broken = {"x\nsystem 'touch PWNED6'", "'\nEOD\nsystem 'touch PWNED7'"};
    vt::Fresh([&] {
        std::vector<vt::Record> records{{"start", 100}};
        uint32_t t = 100;
        for (const std::string &n : names) {
            t += 3;
            records.push_back({n, t});
        }
        std::vector<vt::Record> breaking{{"start", 100}};
        for (const std::string &n : broken) {
            breaking.push_back({n, 110});
        }
        vt::WriteFile(
            "p.txt",
            play(2, {{1000, 1002, {{"a", 1}, {"b", 2}}}, {2000, 2040, records}, {3000, 3040, breaking}}));
        vp::Profile profile;
        vp::Parser parser(profile);
        const std::string text = vt::ReadFile("p.txt");
        parser.beginInput(0);
        parser.feed(text.data(), text.size());
        parser.endInput();
        ASSERT_EQ(profile.reports(), 1u); // the first request is never reported, the last is broken
        const std::string script = vp::plotScript(profile, 800, 600, false);
        // Each drawn stage's title: the name escaped, as one quoted string.
        for (const vp::Stage &st : profile.stages()) {
            if (st.sum == 0) {
                continue;
            }
            // In double quotes, all but letters, digits and plain signs in octal.
            std::string title = "\"";
            for (const char ch : vp::visible(st.name)) {
                char octal[8];
                snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(ch));
                title +=
                    isalnum(static_cast<unsigned char>(ch)) != 0 || strchr(" _-.,:()[]+=/%", ch) != nullptr
                        ? std::string(1, ch)
                        : octal;
            }
            EXPECT_NE(script.find(" title " + title + "\""), std::string::npos) << title << " in\n" << script;
        }
        EXPECT_EQ(script.find('`'), std::string::npos);
        // No control byte reaches gnuplot but the lines' ends.
        EXPECT_EQ(std::count_if(script.begin(), script.end(),
                                [](char ch) { return ch != '\n' && static_cast<unsigned char>(ch) < 0x20; }),
                  0);
        if (!vp::findGnuplot().empty()) {
            const ToolRun r = tool({"p.txt", "--plot", "p.png"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        for (const std::string &f : filesHere()) {
            EXPECT_EQ(f.find("PWNED"), std::string::npos) << f;
        }
    });
}

TEST(Summary, InputNamesAreEscaped) {
    vt::Fresh([] {
        const std::string name = "cap\x1b[31m\nred\\.txt";
        vt::WriteFile(name, play(2, kCaptureStream));
        const ToolRun r = tool({name, "missing\x1b[1m.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("  cap\\x1b[31m\\x0ared\\\\.txt:1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "varnok-profile: cannot read missing\\x1b[1m.txt: No such file or directory\n");
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    });
}

TEST(Csv, FormulaCellsAreText) {
    vt::Fresh([] {
        // A span over the duration gives a negative CA-TA: a number, as is.
        vt::WriteFile("=cap.txt",
                      play(2, {{1000, 1001, {{"=1+2", 5}, {"+x", 7}}},
                               {2000, 2040, {{"-y", 10}, {"@z", 52}, {"a=b", 53}, {"=\"q\"", 54}}}}));
        ASSERT_EQ(tool({"=cap.txt", "--csv", "p.csv"}).status, 0);
        const std::string csv = vt::ReadFile("p.csv");
        EXPECT_EQ(csv.substr(csv.find('\n') + 1),
                  "\"'=cap.txt\",1,1,40,1000,25,1,40,44,40,1,20,44,-4,2000,2040,4,"
                  "\"'-y\",10,10,\"'@z\",42,52,a=b,1,53,\"'=\"\"q\"\"\",1,54\n");
    });
}

struct OutputCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    // Makes the scratch folder's files; the capture is cap.txt.
    std::function<void()> prepare;
    std::vector<std::string> args;
    const char *message; // on standard error
    bool needsGnuplot;
};

const OutputCase kOutputs[] = {
    {"CsvThroughASymbolicLink",
     [] { EXPECT_EQ(symlink("victim", "out.csv"), 0); },
     {"cap.txt", "--csv", "out.csv"},
     "varnok-profile: cannot write out.csv: a symbolic link, not followed\n",
     false},
    {"CsvLinkedToTheInput",
     [] { EXPECT_EQ(symlink("cap.txt", "out.csv"), 0); },
     {"cap.txt", "--csv", "out.csv"},
     "varnok-profile: cannot write out.csv: a symbolic link, not followed\n",
     false},
    {"CsvIsTheInput",
     [] {},
     {"cap.txt", "--csv", "cap.txt"},
     "varnok-profile: cannot write cap.txt: that is one of the inputs\n",
     false},
    {"CsvIsAHardLinkOfTheInput",
     [] { EXPECT_EQ(link("cap.txt", "other.csv"), 0); },
     {"cap.txt", "--csv", "other.csv"},
     "varnok-profile: cannot write other.csv: that is one of the inputs\n",
     false},
    {"CsvIsAnInputGivenThroughALink",
     [] { EXPECT_EQ(symlink("victim", "in.txt"), 0); },
     {"cap.txt", "in.txt", "--csv", "victim"},
     "varnok-profile: cannot write victim: that is one of the inputs\n",
     false},
    {"CsvIsStandardInput",
     [] {
         const int fd = open("cap.txt", O_RDONLY);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(dup2(fd, 0), 0);
         close(fd);
     },
     {"-", "--csv", "cap.txt"},
     "varnok-profile: cannot write cap.txt: that is one of the inputs\n",
     false},
    {"PictureThroughASymbolicLink",
     [] { EXPECT_EQ(symlink("victim", "out.png"), 0); },
     {"cap.txt", "--plot", "out.png"},
     "varnok-profile: cannot write out.png: a symbolic link, not followed\n",
     true},
    {"PictureIsTheInput",
     [] { EXPECT_EQ(link("cap.txt", "cap.png"), 0); },
     {"cap.txt", "--plot", "cap.png"},
     "varnok-profile: cannot write cap.png: that is one of the inputs\n",
     true},
    {"PictureIsTheCsvFile",
     [] {},
     {"cap.txt", "--csv", "p.svg", "--plot", "p.svg"},
     "varnok-profile: cannot write p.svg: that is the CSV file\n",
     true},
};

class Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Output, NeverOverwritesWhatItMustNot) {
    const OutputCase &c = GetParam();
    if (c.needsGnuplot && vp::findGnuplot().empty()) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    vt::Fresh([&] {
        const std::string capture = play(2, kCaptureStream);
        vt::WriteFile("cap.txt", capture);
        vt::WriteFile("victim", "the victim's own\n");
        c.prepare();
        const ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        // Everything else is done, from the intact input.
        EXPECT_NE(firstLine(r.out).find("4 reports read"), std::string::npos) << r.out;
        EXPECT_EQ(vt::ReadFile("cap.txt"), capture);
        EXPECT_EQ(vt::ReadFile("victim"), "the victim's own\n");
    });
}

INSTANTIATE_TEST_SUITE_P(Outputs, Output, ::testing::ValuesIn(kOutputs),
                         [](const ::testing::TestParamInfo<OutputCase> &i) { return i.param.name; });

TEST(Output, AnOutputThatIsThereIsEmptiedFirst) {
    vt::Fresh([] {
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        vt::WriteFile("p.csv", std::string(100000, 'Q'));
        ASSERT_EQ(tool({"cap.txt", "--csv", "p.csv"}).status, 0);
        const std::string csv = vt::ReadFile("p.csv");
        EXPECT_EQ(csv.find('Q'), std::string::npos);
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);
    });
}

// --- the stage table ----------------------------------------------------

vp::Report reportWith(const std::vector<std::string> &names) {
    vp::Report r{};
    r.duration = 40;
    r.length = 40;
    r.through = 1;
    r.peakCount = 1;
    r.maxPeak = 40;
    r.recordCount = names.size();
    uint32_t t = 1000;
    for (size_t i = 0; i < names.size(); ++i) {
        vp::Record &rec = r.records[i];
        rec.nameLength = names[i].size();
        memcpy(rec.name, names[i].data(), names[i].size());
        rec.step = i == 0 ? t : 1;
        t += i == 0 ? 0 : 1;
        rec.timeMs = t;
    }
    r.span = t - 1000;
    r.caTa = r.duration - r.span;
    return r;
}

struct StageTableCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    size_t reports;
    size_t namesPerReport; // after the first record, distinct over all reports
    const char *merged;    // the summary's line, or "" when none
};

const StageTableCase kStageTables[] = {
    {"AllFit", 15, 17, ""}, // 1 + 255 names
    {"OneOver", 16, 16, "the 1 names after them"},
    {"SomeOver", 100, 19, "the 1645 names after them"},
    {"ManyOver", 5000, 19, "the more than 4096 names after them"},
};

class StageTable : public ::testing::TestWithParam<StageTableCase> {};

TEST_P(StageTable, HoldsAFewHundredNamesAndCountsTheRest) {
    const StageTableCase &c = GetParam();
    vp::Profile profile;
    uint64_t steps = 0;
    for (size_t i = 0; i < c.reports; ++i) {
        std::vector<std::string> names{"start"};
        for (size_t k = 0; k < c.namesPerReport; ++k) {
            names.push_back("n" + std::to_string(i) + "_" + std::to_string(k));
        }
        profile.onReport(reportWith(names));
        steps += c.namesPerReport;
    }
    const size_t names = 1 + c.reports * c.namesPerReport;
    const size_t kept = std::min(names, vp::Profile::kMaxStages);
    ASSERT_EQ(profile.stages().size(), kept + (names > kept ? 1 : 0));
    uint64_t sum = 0;
    for (const vp::Stage &st : profile.stages()) {
        sum += st.sum;
        EXPECT_LE(st.steps.size(), c.reports); // one figure per report at most
    }
    EXPECT_EQ(sum, steps); // nothing lost
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    profile.writeSummary(out, vp::ParseCounts{});
    fclose(out);
    const std::string summary(buf, size);
    free(buf);
    if (*c.merged == '\0') {
        EXPECT_EQ(profile.mergedStage(), SIZE_MAX);
        EXPECT_EQ(summary.find("(other names)"), std::string::npos);
    } else {
        EXPECT_EQ(profile.stages()[profile.mergedStage()].name, "(other names)");
        EXPECT_NE(summary.find(std::string("  The table holds the first 256 names; ") + c.merged +
                               " are counted together\n  as (other names).\n"),
                  std::string::npos)
            << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, StageTable, ::testing::ValuesIn(kStageTables),
                         [](const ::testing::TestParamInfo<StageTableCase> &i) { return i.param.name; });

// --- whole milliseconds ---------------------------------------------------

// Every figure of the summary's tables, with whether it carries the mark.
struct Figure {
    std::string where;
    long long value;
    bool marked;
};

std::vector<Figure> tableFigures(const std::string &summary) {
    std::vector<Figure> figures;
    const auto add = [&](const std::string &where, const std::string &token) {
        if (token.find_first_of("0123456789") == std::string::npos ||
            token.find_first_not_of("-0123456789~") != std::string::npos) {
            return;
        }
        const bool marked = token.back() == '~';
        figures.push_back({where, std::stoll(marked ? token.substr(0, token.size() - 1) : token), marked});
    };
    std::istringstream in(summary);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.rfind("per request", 0) == 0 || line.rfind("TA stages", 0) == 0 ||
            line.rfind("slowest", 0) == 0) {
            section = line.substr(0, 9);
            continue;
        }
        if (line.empty() || line.rfind("  ~", 0) == 0 || line.rfind("    ", 0) == 0 || line[0] != ' ') {
            if (line.empty() || line[0] != ' ') {
                section.clear();
            }
            continue;
        }
        if (section.empty()) {
            continue;
        }
        std::string t = line;
        std::replace(t.begin(), t.end(), ',', ' ');
        std::istringstream tokens(t);
        std::string token;
        bool first = section == "slowest 1";
        while (tokens >> token) {
            if (first) { // the report number
                first = false;
                continue;
            }
            std::string where = section;
            where += ": ";
            where += line;
            add(where, token);
        }
    }
    return figures;
}

struct ResolutionCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    int32_t level;
    std::vector<Request> requests;
    bool note;
};

const ResolutionCase kResolutions[] = {
    // The default demo at level 1: TA span 0, CA-TA 1 (0 counted as 1).
    {"SubMillisecondRequests",
     1,
     {{1000, 1000, {{"a", 7}, {"b", 7}}},
      {2000, 2040, {{"a", 8}, {"b", 48}}},
      {3000, 3001, {{"a", 9}, {"b", 9}}}},
     true},
    {"NegativeCaTa", 2, {{1000, 1005, {{"a", 7}, {"b", 13}}}, {2000, 2040, {{"a", 8}, {"b", 48}}}}, true},
    {"EveryFigureAboveTheResolution",
     2,
     {{1000, 1005, {{"a", 7}, {"b", 10}}},
      {2000, 2040, {{"a", 8}, {"b", 45}}},
      {3000, 3007, {{"a", 9}, {"b", 13}}}},
     false},
};

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, EveryFigureOfAtMostOneMillisecondIsMarked) {
    const ResolutionCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("p.txt", play(c.level, c.requests));
        const ToolRun r = tool({"p.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Figure> figures = tableFigures(r.out);
        ASSERT_GE(figures.size(), 12u) << r.out;
        bool any = false;
        for (const Figure &f : figures) {
            EXPECT_EQ(f.marked, f.value >= -1 && f.value <= 1) << f.value << " in " << f.where;
            any = any || f.marked;
        }
        EXPECT_EQ(any, c.note) << r.out;
        const std::string note =
            "  ~ at the clock's resolution: the samples are whole milliseconds, so 0 or 1 ms is "
            "anything\n    under 2 ms (and the library counts a duration of 0 as 1)\n";
        EXPECT_EQ(r.out.find(note) != std::string::npos, c.note) << r.out;
    });
}

INSTANTIATE_TEST_SUITE_P(Figures, Resolution, ::testing::ValuesIn(kResolutions),
                         [](const ::testing::TestParamInfo<ResolutionCase> &i) { return i.param.name; });

// --- what the picture draws -----------------------------------------------

// The rows of one of the script's data blocks.
std::vector<std::vector<std::string>> dataBlock(const std::string &script, const std::string &name) {
    std::vector<std::vector<std::string>> rows;
    const size_t at = script.find(name + " << EOD\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no data block " << name;
        return rows;
    }
    std::istringstream in(script.substr(script.find('\n', at) + 1));
    std::string line;
    while (std::getline(in, line) && line != "EOD") {
        std::istringstream fields(line);
        std::vector<std::string> fieldsOfLine;
        std::string f;
        while (fields >> f) {
            fieldsOfLine.push_back(f);
        }
        rows.push_back(fieldsOfLine);
    }
    return rows;
}

// The [lo:hi] of the n-th "set xrange" (from 0).
std::pair<double, double> xrange(const std::string &script, int n) {
    size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = script.find("set xrange [", at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no xrange " << n;
            return {0, 0};
        }
        at += 12;
    }
    const double lo = std::stod(script.substr(at));
    const double hi = std::stod(script.substr(script.find(':', at) + 1));
    return {lo, hi};
}

TEST(Picture, DrawsEveryRequestThePercentilesAndTheDrawnStages) {
    vt::Fresh([] {
        const ToolRun r = tool({VARNOK_PROFILE_SAMPLE});
        ASSERT_EQ(r.status, 0) << r.err;
        vp::Profile profile;
        vp::Parser parser(profile);
        const std::string text = vt::ReadFile(VARNOK_PROFILE_SAMPLE);
        parser.beginInput(0);
        parser.feed(text.data(), text.size());
        parser.endInput();
        const std::string script = vp::plotScript(profile, 1200, 900, false);

        // 1. Every request, peaks and all, inside the padded x range.
        const auto requests = dataBlock(script, "$requests");
        ASSERT_EQ(requests.size(), profile.reports());
        const std::pair<double, double> x = xrange(script, 0);
        size_t peaks = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            ASSERT_EQ(requests[i].size(), 3u);
            EXPECT_EQ(std::stoul(requests[i][0]), i + 1);
            EXPECT_EQ(std::stoul(requests[i][1]), profile.durations()[i]);
            EXPECT_EQ(std::stoul(requests[i][2]), profile.spans()[i]);
            peaks += profile.durations()[i] > 30 ? 1u : 0u;
        }
        EXPECT_LT(x.first, 1.0);
        EXPECT_GT(x.second, static_cast<double>(requests.size()));
        EXPECT_NE(r.out.find("peaks over 30 ms: " + std::to_string(peaks) + " of"), std::string::npos);
        EXPECT_GT(peaks, 10u);
        EXPECT_NE(script.find("30 with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'"), std::string::npos);

        // 2. The distribution: every request in a bin; the marks are the
        // summary's percentiles.
        unsigned long inBins = 0;
        for (const auto &b : dataBlock(script, "$durations")) {
            inBins += std::stoul(b.at(1));
        }
        EXPECT_EQ(inBins, profile.reports());
        EXPECT_NE(script.find("set logscale y\n"), std::string::npos);
        const std::vector<long long> d = row(r.out, "duration");
        ASSERT_EQ(d.size(), 4u);
        const char *names[] = {"p50", "p90", "p99"};
        for (size_t i = 0; i < 3; ++i) {
            const std::string v = std::to_string(d[i]);
            std::string arrow = "set arrow from ";
            arrow += v + ", graph 0 to ";
            arrow += v + ", graph 1";
            EXPECT_NE(script.find(arrow), std::string::npos) << arrow;
            std::string label = "set label '";
            label += names[i];
            label += " " + v;
            label += " ms' at " + v;
            label += ", graph";
            EXPECT_NE(script.find(label), std::string::npos) << label;
        }

        // 3. The slowest requests: the stages with a step above 0 in them
        // (codec_pattern and CA-TA here), each in the legend once; the
        // stages of 0 ms neither drawn nor listed.
        const std::string last = script.substr(script.rfind("\nplot "));
        EXPECT_NE(last.find(" title \"codec_pattern\""), std::string::npos) << last;
        EXPECT_NE(last.find(" title 'CA-TA'"), std::string::npos) << last;
        EXPECT_EQ(last.find("decrypt_start"), std::string::npos) << last;
        EXPECT_EQ(last.find("ta_return"), std::string::npos) << last;
        EXPECT_EQ(last.find("ta_invoke"), std::string::npos) << last;
        const auto slow = dataBlock(script, "$slowest");
        ASSERT_EQ(slow.size(), vp::Profile::kSlowest);
        const std::vector<vp::Slow> slowest = profile.slowest();
        for (size_t i = 0; i < slow.size(); ++i) {
            ASSERT_EQ(slow[i].size(), 3u); // the report, codec_pattern, CA-TA
            EXPECT_EQ(slow[i][0], "\"" + std::to_string(slowest[i].report) + "\"");
            EXPECT_EQ(std::stoll(slow[i][1]) + std::stoll(slow[i][2]),
                      static_cast<long long>(slowest[i].duration) - std::min<int64_t>(slowest[i].outside, 0));
        }
    });
}

} // namespace
