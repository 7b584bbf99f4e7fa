// SPDX-License-Identifier: BSD-2-Clause
// The picture: gnuplot found, run and stopped, and what its script draws.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "profile_test_kit.h"
#include "profile_tool.h"

namespace vpt {
namespace {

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

INSTANTIATE_TEST_SUITE_P(Pictures, Picture, ::testing::ValuesIn(kPictures), CaseName());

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

INSTANTIATE_TEST_SUITE_P(Pictures, GnuplotPath, ::testing::ValuesIn(kPaths), CaseName());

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

INSTANTIATE_TEST_SUITE_P(Pictures, StuckGnuplot, ::testing::ValuesIn(kStuck), CaseName());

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
        const vp::Profile profile = profileOf(vt::ReadFile("p.txt"));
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
        const vp::Profile profile = profileOf(vt::ReadFile(VARNOK_PROFILE_SAMPLE));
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
        EXPECT_EQ(std::stoull(shares[1][2]), profile.stages()[2].sum); // codec_pattern
        EXPECT_EQ(std::stoull(shares[3][2]), caTaSum(profile));
        EXPECT_GT(std::stod(shares[1][1]), 90.0);
        const std::string last = script.substr(script.rfind("set xtics"));
        EXPECT_NE(last.find("(\"decrypt_start\" 0, \"codec_pattern\" 1, \"ta_return\" 2, \"CA-TA\" 3)"),
                  std::string::npos)
            << last;
        EXPECT_EQ(last.find("ta_invoke"), std::string::npos) << last; // the first record: no step
    });
}

} // namespace
} // namespace vpt
