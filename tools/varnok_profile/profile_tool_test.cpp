// SPDX-License-Identifier: BSD-2-Clause
// varnok-profile on reports that the library itself wrote (the test copy,
// with scripted clock and trusted-application records), on console
// captures made from them, and on inputs that are not reports at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
            std::istringstream fields(line.substr(label.size() + 2));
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
        // Stages in order of first appearance.
        const std::string table = r.out.substr(r.out.find("TA stages"));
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

} // namespace
