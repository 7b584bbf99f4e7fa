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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The empty cells after a report's records, up to the header's 20.
std::string pad(size_t records) {
    std::string s;
    for (size_t i = records; i < vp::kMaxRecords; ++i) {
        s += ",,,";
    }
    return s;
}

// The cells of a CSV line (quoted cells may hold commas and quotes).
size_t csvCells(const std::string &line) {
    size_t cells = 1;
    bool quoted = false;
    for (const char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == ',' && !quoted) {
            ++cells;
        }
    }
    return cells;
}

// Every row as wide as the header, whatever number of records a request
// has (none, some, the 20 the library prints at most), so that importers
// keep the columns in place; the first record's step is 0, so a row's
// steps add up to its span.
TEST(Csv, EveryRowAsWideAsTheHeader) {
    vt::Fresh([] {
        std::vector<vt::Record> twenty;
        for (uint32_t i = 0; i < 20; ++i) {
            twenty.push_back({"s" + std::to_string(i), 100 + i * i});
        }
        vt::WriteFile("p.txt", play(2, {{1000, 1001, xyz(1, 2, 3)},
                                        {2000, 2040, {}},
                                        {3000, 3002, {{"only", 9}}},
                                        {4000, 4400, twenty},
                                        {5000, 5003, {{"a,\"b", 1}, {"c", 2}}}}));
        ASSERT_EQ(tool({"p.txt", "--csv", "p.csv"}).status, 0);
        std::vector<std::string> lines;
        std::istringstream in(vt::ReadFile("p.csv"));
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        ASSERT_EQ(lines.size(), 5u); // the header and the four reports
        EXPECT_EQ(csvCells(lines[0]), 17u + 3u * vp::kMaxRecords) << lines[0];
        EXPECT_EQ(lines[0].substr(0, lines[0].find(",record2_name")),
                  "input,line,report,duration_ms,length,through_per_ms,peak_count,max_peak,max_TA_peak,"
                  "peak_avg,avg,total_avg,ta_span_ms,ca_ta_ms,prev_invoke,after_invoke,records,record1_name,"
                  "record1_step,record1_time");
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(csvCells(lines[i]), csvCells(lines[0])) << lines[i];
        }
        EXPECT_NE(lines[1].find(",2040,0" + pad(0)), std::string::npos) << lines[1]; // no records
        EXPECT_NE(lines[2].find(",3002,1,only,0,9" + pad(1)), std::string::npos) << lines[2];
        std::string all = ",20,s0,0,100";
        for (uint32_t i = 1; i < 20; ++i) {
            all += ",s" + std::to_string(i) + "," + std::to_string(2 * i - 1) + "," +
                   std::to_string(100 + i * i);
        }
        EXPECT_NE(lines[3].find(all), std::string::npos) << lines[3];
    });
}

TEST(Csv, EveryFieldOfAReport) {
    vt::Fresh([] {
        vt::WriteFile("p.txt",
                      play(2, {{1000, 1010, xyz(1, 2, 3)}, {4294967290u, 40, {{"a,\"b\"", 7}, {"c", 47}}}}));
        ASSERT_EQ(tool({"p.txt", "--csv", "p.csv"}).status, 0);
        const std::string csv = vt::ReadFile("p.csv");
        const std::string rows = csv.substr(csv.find('\n') + 1);
        // The wrapped samples give 46 ms, a peak; the name is quoted.
        EXPECT_EQ(rows,
                  "p.txt,1,1,46,1000,21,1,46,40,46,10,28,40,6,4294967290,40,2,\"a,\"\"b\"\"\",0,7,c,40,47" +
                      pad(2) + "\n")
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

// Inputs are looked at first and opened one at a time as they are read:
// more of them than descriptors allowed still works, and an output is
// still checked against every one.
TEST(Inputs, ThousandsOfThemUnderALowDescriptorLimit) {
    vt::Fresh([] {
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        const std::string reports = play(2, kCaptureStream);
        constexpr int kMany = 3000;
        std::vector<std::string> args;
        for (int i = 0; i < kMany; ++i) {
            args.push_back("in" + std::to_string(i) + ".txt");
            vt::WriteFile(args.back(), reports);
        }
        args.insert(args.end(), {"--csv", "p.csv"});
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(firstLine(r.out),
                  "varnok-profile: 12000 reports read, 0 skipped (0 cut off at the end of an "
                  "input, 0 broken by other output or not in the report format)");
        args.back() = "in2999.txt";
        r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "varnok-profile: cannot write in2999.txt: that is one of the inputs\n");
        EXPECT_EQ(vt::ReadFile("in2999.txt"), reports);
    });
}

// A FIFO given as an input (a capture still being made) is waited for in
// the open, as before: its writer may come later.
TEST(Inputs, AFifoWaitsForItsWriter) {
    vt::Fresh([] {
        const std::string reports = play(2, kCaptureStream);
        ASSERT_EQ(mkfifo("live", 0600), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            usleep(200 * 1000);
            const int fd = open("live", O_WRONLY);
            const bool all =
                fd >= 0 && write(fd, reports.data(), reports.size()) == static_cast<ssize_t>(reports.size());
            _exit(all ? 0 : 1);
        }
        const ToolRun r = tool({"live"});
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(firstLine(r.out).find("4 reports read"), std::string::npos) << r.out;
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
    for (const char *timeout : {"0", "0.0001", "-1", "1e9", "nan", "inf", "1s", ""}) {
        EXPECT_EQ(tool({"--plot-timeout", timeout, "x.txt"}).status, 2) << timeout;
    }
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

// A stand-in gnuplot: a shell script, executable.
void fakeGnuplot(const std::string &path, const std::string &body) {
    vt::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

std::string here() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

struct PathCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *path; // PATH; {} is the scratch folder's absolute name
    bool found;       // the absolute folder's gnuplot draws
};

const PathCase kPaths[] = {
    {"Empty", "", false},
    {"OneEmptyEntry", ":", false},
    {"Dot", ".", false},
    {"Relative", "bin", false},
    {"EmptyAmongAbsolute", "/nonexistent::/nonexistent2", false},
    {"RelativeBeforeAbsolute", "bin:{}/abs", true},
    {"EmptyBeforeAbsolute", ":{}/abs", true},
};

class GnuplotPath : public ::testing::TestWithParam<PathCase> {};

// An empty or relative PATH entry would run the gnuplot of wherever the
// tool runs (a capture's folder, perhaps as root).
TEST_P(GnuplotPath, OnlyAbsoluteFoldersAreSearched) {
    const PathCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("p.txt", play(2, kCaptureStream));
        ASSERT_EQ(mkdir("bin", 0755), 0);
        ASSERT_EQ(mkdir("abs", 0755), 0);
        for (const char *planted : {"gnuplot", "bin/gnuplot"}) {
            fakeGnuplot(planted, "/bin/touch PWNED; /bin/cat >/dev/null; printf x");
        }
        // Commands by their full names: PATH holds no usable folder.
        fakeGnuplot("abs/gnuplot", "/bin/cat >/dev/null; printf drawn");
        std::string path = c.path;
        const size_t at = path.find("{}");
        if (at != std::string::npos) {
            path.replace(at, 2, here());
        }
        setenv("PATH", path.c_str(), 1);
        const ToolRun r = tool({"p.txt", "--plot", "p.png"});
        EXPECT_FALSE(vt::FileExists("PWNED"));
        if (c.found) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(vt::ReadFile("p.png"), "drawn");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("gnuplot not found on PATH"), std::string::npos) << r.err;
            EXPECT_FALSE(vt::FileExists("p.png"));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Pictures, GnuplotPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase> &i) { return i.param.name; });

struct StuckCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    size_t copies; // of the capture: enough of them fill the pipe
    const char *gnuplot;
};

const StuckCase kStuck[] = {
    {"NeverEnds", 1, "/bin/cat >/dev/null; exec /bin/sleep 600"},
    {"NeverReads", 2000, "exec /bin/sleep 600"},
};

class StuckGnuplot : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckGnuplot, IsStoppedAtTheDeadline) {
    const StuckCase &c = GetParam();
    vt::Fresh([&] {
        const std::string capture = play(2, kCaptureStream);
        std::string text;
        for (size_t i = 0; i < c.copies; ++i) {
            text += capture;
        }
        vt::WriteFile("p.txt", text);
        ASSERT_EQ(mkdir("abs", 0755), 0);
        fakeGnuplot("abs/gnuplot", c.gnuplot);
        setenv("PATH", (here() + "/abs").c_str(), 1);
        const ToolRun r = tool({"p.txt", "--plot", "p.png", "--plot-timeout", "0.3"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "varnok-profile: gnuplot had not drawn p.png after 0.3 s (--plot-timeout): stopped it\n");
        EXPECT_FALSE(vt::FileExists("p.png"));
        EXPECT_NE(firstLine(r.out).find(std::to_string(4 * c.copies) + " reports read"), std::string::npos)
            << r.out;
    });
}

INSTANTIATE_TEST_SUITE_P(Pictures, StuckGnuplot, ::testing::ValuesIn(kStuck),
                         [](const ::testing::TestParamInfo<StuckCase> &i) { return i.param.name; });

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
        // Each stage's label in the shares panel: the name escaped, as one
        // quoted string.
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
            EXPECT_NE(script.find(title + "\" "), std::string::npos) << title << " in\n" << script;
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
                  "\"'-y\",0,10,\"'@z\",42,52,a=b,1,53,\"'=\"\"q\"\"\",1,54" +
                      pad(4) + "\n");
    });
}

// Some spreadsheets skip a leading tab or carriage return before they read
// a formula: such a cell is quoted as text too, wherever it is.
TEST(Csv, CellsBeginningWithATabOrACarriageReturnAreText) {
    vt::Fresh([] {
        const std::string capture =
            play(2, {{1000, 1001, {{"a", 5}}}, {2000, 2040, {{"\t@x", 10}, {"\r=y", 12}}}});
        vt::WriteFile("\tcap.txt", capture);
        vt::WriteFile("\rcap.txt", capture);
        ASSERT_EQ(tool({"\tcap.txt", "\rcap.txt", "--csv", "p.csv"}).status, 0);
        const std::string csv = vt::ReadFile("p.csv");
        for (const char *cell : {"\"'\tcap.txt\",", "\"'\rcap.txt\",", ",\"'\t@x\",", ",\"'\r=y\","}) {
            EXPECT_NE(csv.find(cell), std::string::npos) << vp::visible(cell) << " in\n" << vp::visible(csv);
        }
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << vp::visible(csv);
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
    {"CsvIsAHardLinkOfAnotherFile",
     [] { EXPECT_EQ(link("victim", "out.csv"), 0); },
     {"cap.txt", "--csv", "out.csv"},
     "varnok-profile: cannot write out.csv: has more than one link (a hard link to another file)\n",
     false},
    {"CsvIsAFifo",
     [] { EXPECT_EQ(mkfifo("out.csv", 0666), 0); },
     {"cap.txt", "--csv", "out.csv"},
     "varnok-profile: cannot write out.csv: not a regular file\n",
     false},
    {"CsvIsAFolder",
     [] { EXPECT_EQ(mkdir("out.csv", 0755), 0); },
     {"cap.txt", "--csv", "out.csv"},
     "varnok-profile: cannot write out.csv: not a regular file\n",
     false},
    {"CsvIsADevice",
     [] {},
     {"cap.txt", "--csv", "/dev/null"},
     "varnok-profile: cannot write /dev/null: not a regular file\n",
     false},
    {"PictureIsAFifo",
     [] { EXPECT_EQ(mkfifo("out.png", 0666), 0); },
     {"cap.txt", "--plot", "out.png"},
     "varnok-profile: cannot write out.png: not a regular file\n",
     true},
    {"PictureIsAHardLinkOfAnotherFile",
     [] { EXPECT_EQ(link("victim", "out.svg"), 0); },
     {"cap.txt", "--plot", "out.svg"},
     "varnok-profile: cannot write out.svg: has more than one link (a hard link to another file)\n",
     true},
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

// A file of another user's, even one that anybody may write (in a sticky
// folder, say), is theirs to keep: it needs root to make one.
TEST(Output, AFileOfAnotherUserIsLeftAlone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    vt::Fresh([] {
        const uid_t other = 65534; // nobody
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        for (const char *name : {"theirs.csv", "theirs.png"}) {
            vt::WriteFile(name, "theirs\n");
            ASSERT_EQ(chmod(name, 0666), 0);
            ASSERT_EQ(chown(name, other, other), 0);
        }
        std::vector<std::string> args{"cap.txt", "--csv", "theirs.csv"};
        std::string want = "varnok-profile: cannot write theirs.csv: belongs to another user\n";
        if (!vp::findGnuplot().empty()) {
            args.insert(args.end(), {"--plot", "theirs.png"});
            want += "varnok-profile: cannot write theirs.png: belongs to another user\n";
        }
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, want);
        for (const char *name : {"theirs.csv", "theirs.png"}) {
            EXPECT_EQ(vt::ReadFile(name), "theirs\n") << name;
            struct stat st;
            ASSERT_EQ(stat(name, &st), 0);
            EXPECT_EQ(st.st_uid, other) << name;
        }
    });
}

// --- standard output ----------------------------------------------------

std::vector<char *> argvOf(std::vector<std::string> &words) {
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

struct StdoutCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    std::vector<std::string> args;
};

const StdoutCase kFullStdout[] = {
    {"Summary", {"cap.txt"}},
    {"SummaryAndCsv", {"cap.txt", "--csv", "p.csv"}},
    {"Help", {"--help"}},
};

class FullStdout : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(FullStdout, IsAFailure) {
    const StdoutCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        std::vector<std::string> all{"varnok-profile"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv = argvOf(all);
        FILE *full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        char *errBuf = nullptr;
        size_t errSize = 0;
        FILE *err = open_memstream(&errBuf, &errSize);
        EXPECT_EQ(vp::runTool(static_cast<int>(all.size()), argv.data(), full, err), 1);
        fclose(full);
        EXPECT_EQ(takeStream(err, &errBuf, &errSize),
                  "varnok-profile: cannot write standard output: No space left on device\n");
    });
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, FullStdout, ::testing::ValuesIn(kFullStdout),
                         [](const ::testing::TestParamInfo<StdoutCase> &i) { return i.param.name; });

// Closed, its number would go to the next file opened: the summary must
// not end up in the CSV file.
TEST(StandardOutput, AClosedOneIsAFailureAndNothingTakesItsPlace) {
    vt::Fresh([] {
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        std::vector<std::string> all{"varnok-profile", "cap.txt", "--csv", "p.csv"};
        std::vector<char *> argv = argvOf(all);
        vt::TakeStdout();
        vt::TakeStderr();
        fflush(stdout);
        const int saved = dup(1);
        ASSERT_GE(saved, 0);
        close(1);
        const int status = vp::toolMain(static_cast<int>(all.size()), argv.data());
        fflush(stdout);
        ASSERT_EQ(dup2(saved, 1), 1);
        close(saved);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(vt::TakeStderr(), "varnok-profile: cannot write standard output: Bad file descriptor\n");
        const std::string csv = vt::ReadFile("p.csv");
        EXPECT_EQ(csv.find("reports read"), std::string::npos) << csv;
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

    // The picture's shares: at most 12 bars, the smallest stages summed in
    // one, and together they hold every step and CA-TA.
    const std::string script = vp::plotScript(profile, 800, 600, false);
    const size_t at = script.find("$shares << EOD\n");
    ASSERT_NE(at, std::string::npos);
    std::istringstream rows(script.substr(at + 15));
    uint64_t drawn = 0;
    size_t bars = 0;
    for (std::string l; std::getline(rows, l) && l != "EOD"; ++bars) {
        std::istringstream fields(l);
        size_t index = 0;
        double pct = 0;
        unsigned long long ms = 0;
        fields >> index >> pct >> ms;
        EXPECT_EQ(index, bars);
        drawn += ms;
    }
    uint64_t caTa = 0;
    for (const int64_t o : profile.outside()) {
        caTa += static_cast<uint64_t>(std::max<int64_t>(o, 0));
    }
    EXPECT_EQ(drawn, steps + caTa);
    const size_t withStep = profile.stages().size() - 1; // all but the first record's
    EXPECT_EQ(bars, std::min<size_t>(12, withStep + 1));
    const std::string other = "\"(the other " + std::to_string(withStep - 10) + " stages)\"";
    EXPECT_EQ(script.find(other) != std::string::npos, withStep > 11) << other;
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

        // 1. Every request, peaks and all, at its time in seconds from the
        // first report (the reports' own clock), inside the padded x range;
        // a log scale down to below 1 ms, so that ordinary requests and
        // CA-TA show beside the peaks.
        const auto requests = dataBlock(script, "$requests");
        ASSERT_EQ(requests.size(), profile.reports());
        const std::pair<double, double> x = xrange(script, 0);
        size_t peaks = 0;
        double latest = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            ASSERT_EQ(requests[i].size(), 4u);
            const double t = static_cast<double>(profile.starts()[i] - profile.starts()[0]) / 1000.0;
            EXPECT_NEAR(std::stod(requests[i][0]), t, 0.0005) << i;
            EXPECT_GE(std::stod(requests[i][0]), latest) << i; // the sample's clock goes forward
            latest = std::stod(requests[i][0]);
            EXPECT_EQ(std::stoul(requests[i][1]), profile.durations()[i]);
            EXPECT_EQ(std::stoul(requests[i][2]), profile.spans()[i]);
            EXPECT_EQ(std::stoll(requests[i][3]), profile.outside()[i]);
            peaks += profile.durations()[i] > 30 ? 1u : 0u;
        }
        EXPECT_GT(latest, 1.0); // seconds, not report numbers
        EXPECT_LT(x.first, 0.0);
        EXPECT_GT(x.second, latest);
        const std::string first = script.substr(0, script.find("\nplot "));
        EXPECT_NE(first.find("set logscale y\nset yrange [0.8:"), std::string::npos) << first;
        EXPECT_NE(first.find("set xlabel 'time (s from the first report)'"), std::string::npos) << first;
        EXPECT_NE(r.out.find("peaks over 30 ms: " + std::to_string(peaks) + " of"), std::string::npos);
        EXPECT_GT(peaks, 10u);
        const std::string firstPlot = script.substr(
            script.find("\nplot "), script.find('\n', script.find("\nplot ") + 1) - script.find("\nplot "));
        for (const char *series : {"title 'duration'", "title 'TA span'", "title 'CA-TA'",
                                   "30 with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'"}) {
            EXPECT_NE(firstPlot.find(series), std::string::npos) << series << " in " << firstPlot;
        }
        // The note that the first requests of a stream are not reported.
        EXPECT_NE(script.find("The first requests of a stream are not reported"), std::string::npos);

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

        // 3. The share of each stage (each with a step, then CA-TA) in the
        // time of all requests: the bars add up to 100 %.
        const auto shares = dataBlock(script, "$shares");
        ASSERT_EQ(shares.size(), 4u); // decrypt_start, codec_pattern, ta_return, CA-TA
        double total = 0;
        for (const auto &b : shares) {
            ASSERT_EQ(b.size(), 3u);
            total += std::stod(b[1]);
        }
        EXPECT_NEAR(total, 100.0, 0.05);
        uint64_t caTa = 0;
        for (const int64_t o : profile.outside()) {
            caTa += static_cast<uint64_t>(std::max<int64_t>(o, 0));
        }
        EXPECT_EQ(std::stoull(shares[1][2]), profile.stages()[2].sum); // codec_pattern
        EXPECT_EQ(std::stoull(shares[3][2]), caTa);
        EXPECT_GT(std::stod(shares[1][1]), 90.0);
        const std::string last = script.substr(script.rfind("set xtics"));
        EXPECT_NE(last.find("(\"decrypt_start\" 0, \"codec_pattern\" 1, \"ta_return\" 2, \"CA-TA\" 3)"),
                  std::string::npos)
            << last;
        EXPECT_EQ(last.find("ta_invoke"), std::string::npos) << last; // the first record: no step
    });
}

} // namespace
