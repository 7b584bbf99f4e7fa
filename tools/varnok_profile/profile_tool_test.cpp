// SPDX-License-Identifier: BSD-2-Clause
// The command line, the inputs, the outputs' rules and standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "profile_test_kit.h"
#include "profile_tool.h"

namespace vpt {
namespace {

// --- inputs -------------------------------------------------------------

struct InputCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    std::string content;
    int status;
    // Looked for anywhere in standard output, so part of a line is enough.
    const char *summary;
};

// Every status here is 0: content that is no report is counted, not treated as a failure. A last
// line without a newline still counts, which makes three lines in OnlyOtherOutput. 4294967296 is
// 2^32, one more than 32 bits hold. The line of 100000 characters is longer than the tool's
// 65536-byte read buffer, so it reaches the parser in pieces and must still count as one line.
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

INSTANTIATE_TEST_SUITE_P(Inputs, Input, ::testing::ValuesIn(kInputs), CaseName());

// The file gives 4 reports and the shortened copy on standard input gives 3 more, hence 7 read and
// 1 cut off. The missing file between them must not stop the copy from being read.
TEST(Inputs, SeveralFilesAndStandardInput) {
    vt::Fresh([] {
        const std::string reports = play(2, kCaptureStream);
        vt::WriteFile("a.txt", reports);
        // Standard input: the same reports again, the last one cut off.
        vt::WriteFile("b.txt", reports.substr(0, reports.size() - 5));
        const int fd = open("b.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        // Descriptor 0 now refers to b.txt, which is what the tool reads for "-".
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
        // Fewer descriptors than the 3000 inputs below, so holding them all open at once would
        // fail.
        limit.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        const std::string reports = play(2, kCaptureStream);
        // 3000 files of 4 reports each make the 12000 expected below.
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
        // Replaces "p.csv", the value of --csv, with the name of the last input. The refusal shows
        // that the identity of even the last of the 3000 files was kept for the check.
        args.back() = "in2999.txt";
        r = tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "varnok-profile: cannot write in2999.txt: that is one of the inputs\n");
        // Still whole, so the file was refused before it could be emptied.
        EXPECT_EQ(vt::ReadFile("in2999.txt"), reports);
    });
}

// A FIFO given as an input (a capture still being made) is waited for in
// the open, as before: its writer may come later.
TEST(Inputs, AFifoWaitsForItsWriter) {
    // lookAtInputs sees that the input is a FIFO, and openInput then leaves out O_NONBLOCK. With
    // that flag the open would succeed at once and the first read would find no writer and report
    // the end of the input, giving 0 reports instead of 4.
    vt::Fresh([] {
        const std::string reports = play(2, kCaptureStream);
        ASSERT_EQ(mkfifo("live", 0600), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The delay gives the tool time to reach its open before there is a writer.
            usleep(200 * 1000);
            const int fd = open("live", O_WRONLY);
            const bool all =
                fd >= 0 && write(fd, reports.data(), reports.size()) == static_cast<ssize_t>(reports.size());
            // _exit skips the exit handlers and stdio buffers copied from the parent. It also
            // closes the child's end of the FIFO, which lets the tool see the end of its input.
            _exit(all ? 0 : 1);
        }
        const ToolRun r = tool({"live"});
        int status = 0;
        // The child is reaped and its status checked, so that an incomplete write is told apart
        // from a reading error.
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
    // The 20 records use up all 50 pieces: 12 empty names take one piece each, the name holding 2
    // takes 3 with its own, and the 7 names holding 4 take 5 each, so 12 + 3 + 35 = 50.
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
        // Each record adds three columns, its name and its two numbers. The 20 that ends the fixed
        // columns above is the record count; the earlier 20 is total_avg.
        for (int i = 0; i < 12; ++i) {
            want += ",,0,0";
        }
        want += ",:0(0)][:0(0)][,0,0";
        for (int i = 0; i < 7; ++i) {
            want += ",:0(0)][:0(0)][:0(0)][:0(0)][,0,0";
        }
        const std::string csv = vt::ReadFile("in.csv");
        // The header line is skipped, so only the report's row is compared.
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

// --- output hygiene -----------------------------------------------------

struct NameCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *option;
    std::string file;
    const char *shown; // in the message, escaped
};

// The whole name is shown with its control bytes escaped, while the message names only the first
// of them: the first case holds two newlines and reports a single \x0a.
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

// parseCommand checks the output names last and returns 2, so runTool stops before it looks at the
// inputs or opens an output.
TEST_P(ControlName, IsRefusedBeforeAnythingIsDone) {
    const NameCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("p.txt", play(2, kCaptureStream));
        // Listed after the capture is written, so that the files made by the library and by this
        // test are in both listings.
        const std::vector<std::string> before = filesHere();
        const ToolRun r = tool({"p.txt", c.option, c.file});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("varnok-profile: ") + c.shown + "; give a name without one\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(filesHere(), before); // no PWNED, no output
    });
}

INSTANTIATE_TEST_SUITE_P(Outputs, ControlName, ::testing::ValuesIn(kControlNames), CaseName());

struct OutputCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    // Makes the scratch folder's files; the capture is cap.txt.
    std::function<void()> prepare;
    std::vector<std::string> args;
    // Compared with the whole of standard error, so a second message would fail the case too.
    const char *message; // on standard error
    bool needsGnuplot;
};

// The order of the checks in openOutput decides which reason is given. A symbolic link is refused
// first, even when it leads to an input. Identity comes next, so a hard link of cap.txt is "one of
// the inputs", while a hard link of victim, which is no input, gets as far as the link count.
// Inputs are looked at with stat, which follows links, so in.txt stands for victim itself.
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
         // The tool is given only "-", yet fstat on descriptor 0 yields the device and inode of
         // cap.txt, and the output is matched against those.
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

// A refused output costs only itself: the status is 1, but the summary is still written from all
// inputs. Both cap.txt and victim are compared afterwards, as a link in either direction could
// have led the write to them.
TEST_P(Output, NeverOverwritesWhatItMustNot) {
    const OutputCase &c = GetParam();
    if (c.needsGnuplot && vp::findGnuplot().empty()) {
        GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    }
    vt::Fresh([&] {
        const std::string capture = play(2, kCaptureStream);
        vt::WriteFile("cap.txt", capture);
        vt::WriteFile("victim", "the victim's own\n");
        // Runs after cap.txt and victim exist, because the hard links need a file to link to.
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

INSTANTIATE_TEST_SUITE_P(Outputs, Output, ::testing::ValuesIn(kOutputs), CaseName());

TEST(Output, AnOutputThatIsThereIsEmptiedFirst) {
    vt::Fresh([] {
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        // Much longer than the CSV file that replaces it, so without truncation a tail of Q would
        // remain after the new rows.
        vt::WriteFile("p.csv", std::string(100000, 'Q'));
        ASSERT_EQ(tool({"cap.txt", "--csv", "p.csv"}).status, 0);
        const std::string csv = vt::ReadFile("p.csv");
        EXPECT_EQ(csv.find('Q'), std::string::npos);
        // The header and one row for each of the 4 reports.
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
            // Anybody may write the file, so its permissions are no reason to refuse it and the
            // owner check has to do so.
            ASSERT_EQ(chmod(name, 0666), 0);
            ASSERT_EQ(chown(name, other, other), 0);
        }
        std::vector<std::string> args{"cap.txt", "--csv", "theirs.csv"};
        std::string want = "varnok-profile: cannot write theirs.csv: belongs to another user\n";
        // The CSV file is opened before the inputs are read and the picture is drawn after the
        // summary, so the messages come in this order.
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
            // A file removed and made anew would belong to root, so the owner is checked as well
            // as the content.
            EXPECT_EQ(st.st_uid, other) << name;
        }
    });
}

// --- standard output ----------------------------------------------------

struct StdoutCase {
    // Read by the case name generator, which cppcheck does not expand.
    // cppcheck-suppress unusedStructMember
    const char *name;
    std::vector<std::string> args;
};

// The help text is held to the same rule as the summary, and a CSV file that was written does not
// make up for a lost summary.
const StdoutCase kFullStdout[] = {
    {"Summary", {"cap.txt"}},
    {"SummaryAndCsv", {"cap.txt", "--csv", "p.csv"}},
    {"Help", {"--help"}},
};

class FullStdout : public ::testing::TestWithParam<StdoutCase> {};

// Writes to /dev/full fail with "No space left on device". As stdio buffers the text, the error
// may only show when outWritten flushes the stream, so the tool cannot rely on the result of its
// print calls. runTool is called directly because the tool helper collects output in memory.
TEST_P(FullStdout, IsAFailure) {
    const StdoutCase &c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        std::vector<std::string> all = commandLine(c.args);
        std::vector<char *> argv = vt::ArgvOf(all);
        FILE *full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        MemoryFile err;
        EXPECT_EQ(vp::runTool(static_cast<int>(all.size()), argv.data(), full, err.get()), 1);
        fclose(full);
        EXPECT_EQ(err.take(), "varnok-profile: cannot write standard output: No space left on device\n");
    });
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, FullStdout, ::testing::ValuesIn(kFullStdout), CaseName());

// Closed, its number would go to the next file opened: the summary must
// not end up in the CSV file.
TEST(StandardOutput, AClosedOneIsAFailureAndNothingTakesItsPlace) {
    // toolMain finds descriptor 1 closed and opens /dev/null in its place, so the CSV file gets
    // another number and the summary is discarded. It then returns 1 with the message for a bad
    // descriptor, even though the run itself succeeded.
    vt::Fresh([] {
        vt::WriteFile("cap.txt", play(2, kCaptureStream));
        std::vector<std::string> all = commandLine({"cap.txt", "--csv", "p.csv"});
        std::vector<char *> argv = vt::ArgvOf(all);
        vt::TakeStdout();
        // Drops what the library left on standard error, so that the later comparison sees only
        // the tool's message.
        vt::TakeStderr();
        // Text still buffered has to leave while descriptor 1 is the real standard output.
        fflush(stdout);
        const int saved = dup(1);
        ASSERT_GE(saved, 0);
        close(1);
        const int status = vp::toolMain(static_cast<int>(all.size()), argv.data());
        // Flushed before the descriptor is restored, so that leftover text goes to /dev/null and
        // not to the test's own output.
        fflush(stdout);
        ASSERT_EQ(dup2(saved, 1), 1);
        close(saved);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(vt::TakeStderr(), "varnok-profile: cannot write standard output: Bad file descriptor\n");
        const std::string csv = vt::ReadFile("p.csv");
        EXPECT_EQ(csv.find("reports read"), std::string::npos) << csv;
        // The header and 4 rows; summary lines landing in this file would raise the count.
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);
    });
}

} // namespace
} // namespace vpt
