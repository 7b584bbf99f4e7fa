// SPDX-License-Identifier: BSD-2-Clause
// The CSV file: every row as wide as the header, every field, and cells a
// spreadsheet would take for a formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "profile_test_kit.h"
#include "profile_tool.h"

namespace vpt {
namespace {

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

} // namespace
} // namespace vpt
