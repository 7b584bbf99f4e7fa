// SPDX-License-Identifier: BSD-2-Clause
// The summary of the library's own reports, of console captures made from
// them and of reports made here: its figures, its stage table and its marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "profile_test_kit.h"
#include "profile_tool.h"

namespace vpt {
namespace {

// --- end to end: the library's reports, the tool's statistics ---------

struct StageWant {
    std::string name;
    std::vector<long long> figures; // p50, p99, max; empty: the first record, no step
};

// The expected figures are those of the reports, not of the requests: the library prints nothing
// until it has seen both an ordinary request and a peak, so there can be fewer reports than
// requests.
struct EndToEndCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    int32_t level;
    std::vector<Request> requests;
    size_t reports;
    // Percentiles go by nearest rank: of the sorted durations 5, 20, 35 and 40, p50 is the 2nd,
    // 20, while p90 and p99 are the 4th, 40.
    std::vector<long long> duration; // p50, p90, p99, max
    std::vector<long long> span;
    std::vector<long long> outside;
    size_t peaks;
    // Listed in order of first appearance, since the test compares the list with the table's rows
    // as they come.
    std::vector<StageWant> stages;
    // Counted from 1 over the reports, not the requests: reports of 40, 20, 5 and 35 ms give 1, 4,
    // 2, 3.
    std::vector<uint64_t> slowest; // report numbers, slowest first
    const char *coverage;
};

// In the first case the request from 2000 to 2040 has records at 200, 230 and 235: duration 40,
// span 35, CA-TA 5, Y 30 and Z 5. X has no figures because it comes first in each request. In the
// second case the peaks of 50 and 45 ms go unreported, and the 10 ms request after them is the
// first report.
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

// Writes the library's reports to a file, runs the tool on it and compares the printed summary and
// the CSV with the case. A failing ASSERT returns from the lambda alone, so the lambda has to
// return void.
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
        // Names are gathered in the order printed, so one comparison finds a missing, an extra or
        // a misplaced stage.
        std::vector<std::string> shown;
        {
            // A section ends at the blank line that opens the next one, which keeps the slowest
            // requests out of the names.
            std::istringstream lines(table.substr(0, table.find("\n\n")));
            std::string line;
            std::getline(lines, line); // the title
            std::getline(lines, line); // the column names
            // A stage's name follows two blanks. The loop ends at the resolution note, at a line
            // indented further or at the sentence about merged names, none of which is a stage.
            while (std::getline(lines, line) && line.compare(0, 4, "  ~ ") != 0 &&
                   line.compare(0, 4, "    ") != 0 && line.compare(0, 11, "  The table") != 0) {
                std::istringstream words(line);
                std::string name;
                // Extraction stops at a blank, which suits these cases: their names hold brackets,
                // colons and commas, but no blanks.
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
        // Each search starts past the row found before it, so the rows must follow the case's
        // order. The newline and blanks around the name tie the match to a whole name at the start
        // of a row.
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
                // The share comes after p50, p99 and max, and is dropped before the comparison.
                got.resize(3);
                EXPECT_EQ(got, s.figures) << s.name;
            }
        }
        // The slowest requests, slowest first.
        std::istringstream slow(r.out.substr(r.out.find("slowest")));
        std::string line;
        // Two reads pass the title and the column names, so the next line is the slowest request.
        std::getline(slow, line);
        std::getline(slow, line);
        for (const uint64_t report : c.slowest) {
            ASSERT_TRUE(std::getline(slow, line));
            // stoull() skips the leading blanks and stops after the first number, the report's.
            EXPECT_EQ(std::stoull(line), report) << line;
        }
        // One CSV row per report, after the header.
        const std::string csv = vt::ReadFile("profile.csv");
        // Counts line ends, so 4 reports must give 5.
        EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), c.reports + 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Streams, EndToEnd, ::testing::ValuesIn(kEndToEnd), CaseName());

// --- captures: the reports among other output -------------------------

std::vector<std::string> splitLines(const std::string &s) {
    // getline() takes the line ends off, and a newline after the last line adds no empty element,
    // so joinLines() restores a text that ends in a newline.
    std::vector<std::string> lines;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) {
        lines.push_back(l);
    }
    return lines;
}

// The end is put after the last line too, so a capture made here finishes with a complete line.
std::string joinLines(const std::vector<std::string> &lines, const char *end = "\n") {
    std::string s;
    for (const std::string &l : lines) {
        s += l + end;
    }
    return s;
}

// Each case starts from the same four reports, so reports, cutOff and broken add up to 4: a lost
// report has to show up in one of the two skip counts.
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

// The four reports last 2, 7, 33 and 40 ms when sorted, so p50 is the 2nd, 7. With the 7 ms or the
// 2 ms report lost, three are left and the 2nd is 33.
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
         // There are twelve lines, three to a report. The prefix is 12 columns wide up to index 9
         // and 13 from index 10, where the appended number gets a second digit, so its width
         // changes right after the fourth report's client line.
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
             // The tag brings parentheses and a colon of its own, characters that the report
             // format uses as well.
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
             // This line also lands between the three lines of one report. It has a bracket and
             // colons of its own, yet must neither end the report nor be taken for its records.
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
         // Index 3 is the second report's client line. Position 20 lies inside the word length,
         // after the [CA] marker, so a report visibly begins but cannot be read, and it is
         // expected under broken, not under cut off.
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
         // Without its other two lines, the last report's client line is the end of the input,
         // which counts as cut off.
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
        decrypt(1, kCaptureStream);
        // Both streams are taken before tool() runs, so nothing the tool prints can get into the
        // capture.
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
        // Index 2 is the maximum, after p50 and p99. The 40 ms request survives in each case, so
        // the figure holds even where a report is lost. at() throws if the row is too short.
        EXPECT_EQ(row(r.out, "Y").at(2), 30); // the longest step of Y, from the 40 ms request
    });
}

INSTANTIATE_TEST_SUITE_P(Captures, Capture, ::testing::ValuesIn(kCaptures), CaseName());

// --- wrapped counters ---------------------------------------------------

struct WrapCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    std::vector<Request> requests;
    std::vector<long long> duration; // of the reports: p50, p90, p99, max
    const char *libraryFigures;      // the library's own line at the last report
};

// From 4294967290 to 40 it is 6 ms up to the wrap and 40 after it, so 46; from 4294967295 to 9 it
// is 10. A clock going from 3000000000 to 1000000000 gives 4294967296 - 2000000000 = 2294967296,
// and two of those sum to 4589934592, more than 32 bits hold.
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
        // The blank in front keeps a count such as 10 skipped from matching.
        EXPECT_NE(firstLine(r.out).find(" 0 skipped"), std::string::npos) << r.out;
        EXPECT_EQ(row(r.out, "duration"), c.duration) << r.out;
        EXPECT_NE(r.out.find(c.libraryFigures), std::string::npos) << r.out;
    });
}

INSTANTIATE_TEST_SUITE_P(Counters, Wrap, ::testing::ValuesIn(kWraps), CaseName());

TEST(Summary, InputNamesAreEscaped) {
    vt::Fresh([] {
        // The name holds an escape byte, a newline and a backslash. In the literal, the bracket
        // after \x1b is no hexadecimal digit and so ends that escape.
        const std::string name = "cap\x1b[31m\nred\\.txt";
        vt::WriteFile(name, play(2, kCaptureStream));
        const ToolRun r = tool({name, "missing\x1b[1m.txt"});
        // One input is readable and one is missing: the status is 1, but the summary of the
        // readable one is still printed.
        EXPECT_EQ(r.status, 1);
        // The name must come out on one line, with its backslash doubled so that it cannot be
        // mistaken for the start of an escape. The 1 after the colon is the line where the report
        // begins.
        EXPECT_NE(r.out.find("  cap\\x1b[31m\\x0ared\\\\.txt:1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "varnok-profile: cannot read missing\\x1b[1m.txt: No such file or directory\n");
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    });
}

// --- the stage table ----------------------------------------------------

// The first record at 1000 ms, each later one a millisecond after it.
vp::Report reportWith(const std::vector<std::string> &names) {
    // The views point into names, which outlives the call to reportOf(). A Report keeps names in
    // its own character arrays, so the result stays valid after names is gone.
    std::vector<std::pair<std::string_view, uint32_t>> records;
    records.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        records.emplace_back(names[i], static_cast<uint32_t>(1000 + i));
    }
    // 40 ms is over kPeakMs, so the report is a peak, and the two figures set below, which
    // reportOf() leaves at 0, are made to agree with that.
    vp::Report r = vp::reportOf(40, 40, records);
    r.peakCount = 1;
    r.maxPeak = 40;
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

// A case has 1 + reports * namesPerReport names, of which 256 are kept: 16 * 16 + 1 = 257 leaves
// 1, 100 * 19 + 1 = 1901 leaves 1645, and 5000 * 19 + 1 = 95001 leaves 94745, above the 4096 that
// are counted exactly. With the first record, 19 names reach the limit of 20 records.
const StageTableCase kStageTables[] = {
    {"AllFit", 15, 17, ""}, // 1 + 255 names
    {"OneOver", 16, 16, "the 1 names after them"},
    {"SomeOver", 100, 19, "the 1645 names after them"},
    {"ManyOver", 5000, 19, "the more than 4096 names after them"},
};

class StageTable : public ::testing::TestWithParam<StageTableCase> {};

// Hands reports straight to a Profile, without a file or a parser, then checks the stored stages,
// the summary's text and the plot script against the same totals.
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
        // Each record after the first comes 1 ms after the one before it, so the number of steps
        // is also their sum in ms.
        steps += c.namesPerReport;
    }
    const size_t names = 1 + c.reports * c.namesPerReport;
    const size_t kept = std::min(names, vp::Profile::kMaxStages);
    // Past the limit one extra stage takes the remaining names: 1901 names give 257 stages.
    ASSERT_EQ(profile.stages().size(), kept + (names > kept ? 1 : 0));
    uint64_t sum = 0;
    for (const vp::Stage &st : profile.stages()) {
        sum += st.sum;
        // This includes the merged stage: a report may add up to 19 names to it but leaves one
        // figure there, so the samples grow with the reports and not with the names.
        EXPECT_LE(st.steps.size(), c.reports); // one figure per report at most
    }
    // The start record's own time of 1000 ms must not be in the sum, since a first record has no
    // step.
    EXPECT_EQ(sum, steps); // nothing lost
    MemoryFile out;
    // No parser ran, so the parse counts are all 0; the tables still appear because they depend on
    // the profile's own count of reports.
    profile.writeSummary(out.get(), vp::ParseCounts{});
    const std::string summary = out.take();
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
    // 15 is the length of the marker with its newline, so reading starts at the first row.
    std::istringstream rows(script.substr(at + 15));
    uint64_t drawn = 0;
    size_t bars = 0;
    // bars grows once per row and not for EOD, so it ends as the number of rows. The check inside
    // makes the indexes run from 0 without a gap.
    for (std::string l; std::getline(rows, l) && l != "EOD"; ++bars) {
        std::istringstream fields(l);
        size_t index = 0;
        double pct = 0;
        unsigned long long ms = 0;
        fields >> index >> pct >> ms;
        EXPECT_EQ(index, bars);
        drawn += ms;
    }
    EXPECT_EQ(drawn, steps + caTaSum(profile));
    const size_t withStep = profile.stages().size() - 1; // all but the first record's
    // The added 1 is the CA-TA bar. Up to 11 stages fit beside it; with more, 10 keep their own
    // bar and the rest share one, 10 + 1 + 1 = 12. For 255 stages the shared bar is labelled with
    // 245.
    EXPECT_EQ(bars, std::min<size_t>(12, withStep + 1));
    const std::string other = "\"(the other " + std::to_string(withStep - 10) + " stages)\"";
    EXPECT_EQ(script.find(other) != std::string::npos, withStep > 11) << other;
}

INSTANTIATE_TEST_SUITE_P(Stages, StageTable, ::testing::ValuesIn(kStageTables), CaseName());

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
        // A figure is made of digits with an optional minus and mark. Column names such as p50,
        // lone dashes and shares such as 60.0 fail one of the two tests and are left out.
        if (token.find_first_of("0123456789") == std::string::npos ||
            token.find_first_not_of("-0123456789~") != std::string::npos) {
            return;
        }
        const bool marked = token.back() == '~';
        // The mark is cut off before the conversion, so -1~ becomes -1 with marked set.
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
            // An empty line or one without an indent, such as the throughput line, ends the
            // section, so what follows is not read until the next title.
            if (line.empty() || line[0] != ' ') {
                section.clear();
            }
            continue;
        }
        // The coverage text and the column names of the peaks are indented too, but belong to none
        // of the three sections.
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

// In the last case the reports have spans of 37 and 4 ms and a CA-TA of 3 ms each, so no figure
// comes down to 1 and neither a mark nor the note may appear.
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
        // The request table alone gives 3 rows of 4 figures, so a summary in which nothing was
        // recognized fails here instead of slipping through the loop.
        ASSERT_GE(figures.size(), 12u) << r.out;
        bool any = false;
        for (const Figure &f : figures) {
            // Checked in both directions: a mark on a larger figure fails just as a missing mark
            // on -1, 0 or 1 does.
            EXPECT_EQ(f.marked, f.value >= -1 && f.value <= 1) << f.value << " in " << f.where;
            any = any || f.marked;
        }
        EXPECT_EQ(any, c.note) << r.out;
        // Repeats kResolutionNote word for word, so a change to that text needs the same change
        // here.
        const std::string note =
            "  ~ at the clock's resolution: the samples are whole milliseconds, so 0 or 1 ms is "
            "anything\n    under 2 ms (and the library counts a duration of 0 as 1)\n";
        EXPECT_EQ(r.out.find(note) != std::string::npos, c.note) << r.out;
    });
}

INSTANTIATE_TEST_SUITE_P(Figures, Resolution, ::testing::ValuesIn(kResolutions), CaseName());

} // namespace
} // namespace vpt
