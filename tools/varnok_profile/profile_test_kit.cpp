// SPDX-License-Identifier: BSD-2-Clause
#include "profile_test_kit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "profile_tool.h"

namespace vpt {

// Plays scripted requests through the library and runs the profile tool on what the library wrote,
// all from inside the test. Data starts in play, which drives decrypt for a stream and hands back
// the report text; that text can be saved to a file for tool, or fed straight to the parser by
// profileOf. The remaining helpers pick rows, lines and sums out of the results. The settings
// files are written before the first decryption, and the buffer that decrypt leaves locked is
// unlocked by play.
void decrypt(int32_t level, const std::vector<Request> &requests) {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    vt::WriteFile(vt::kLevelFile, "debug_log_level=" + std::to_string(level) + "\n");
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    const TeePassInfo pass = vt::Pass(b, 1, kLength);
    for (const Request &r : requests) {
        vt::AnswerRecords(r.records);
        vt::ScriptDurations({{r.start, r.end}});
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
    }
}

std::string play(int32_t level, const std::vector<Request> &requests) {
    decrypt(level, requests);
    EXPECT_EQ(UnLockAVBuffer(), 0);
    // What the library printed on standard output is taken and dropped, so it cannot mix with
    // output collected later.
    vt::TakeStdout();
    return level == 2 ? vt::ReadFile(vt::kProfileFile) : vt::TakeStderr();
}

std::vector<std::string> commandLine(const std::vector<std::string> &args) {
    std::vector<std::string> all{"varnok-profile"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ToolRun tool(const std::vector<std::string> &args) {
    // argv points into these strings, so the vector must live until runTool has returned.
    std::vector<std::string> all = commandLine(args);
    std::vector<char *> argv = vt::ArgvOf(all);
    MemoryFile out;
    MemoryFile err;
    ToolRun r;
    r.status = vp::runTool(static_cast<int>(all.size()), argv.data(), out.get(), err.get());
    r.out = out.take();
    r.err = err.take();
    return r;
}

// The space after the label is part of the match, so "p9" does not pick the row of "p90". Reading
// stops at the first text that is not a whole number: "12 ~3 4%" gives 12, 3 and 4. A missing row
// fails the test and returns an empty vector, so check the size before indexing.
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

std::vector<vt::Record> xyz(uint32_t x, uint32_t y, uint32_t z) { return {{"X", x}, {"Y", y}, {"Z", z}}; }

const std::vector<Request> kCaptureStream = {
    {1000, 1010, xyz(100, 101, 102)}, {2000, 2040, xyz(200, 230, 239)}, {3000, 3007, xyz(300, 303, 304)},
    {4000, 4033, xyz(400, 402, 430)}, {5000, 5002, xyz(500, 500, 501)},
};

// readdir gives no fixed order; sorting lets two listings be compared with ==.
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

vp::Profile profileOf(const std::string &text) {
    vp::Profile profile;
    vp::Parser parser(profile);
    parser.beginInput(0);
    parser.feed(text.data(), text.size());
    parser.endInput();
    return profile;
}

// Outside figures of -3 and 5 give 5. Without the clamp, the cast would turn -3 into a huge
// unsigned number.
uint64_t caTaSum(const vp::Profile &profile) {
    uint64_t caTa = 0;
    for (const int64_t o : profile.outside()) {
        caTa += static_cast<uint64_t>(std::max<int64_t>(o, 0));
    }
    return caTa;
}

} // namespace vpt
