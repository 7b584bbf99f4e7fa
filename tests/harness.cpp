// SPDX-License-Identifier: BSD-2-Clause
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <sstream>

#include <gtest/gtest.h>

#include "halvex_sim.h"
#include "library_clock.h" // where the library samples with clock_gettime
#include "svp_ta_sim.h"
#include "tee_sim.h"
#ifdef VARNOK_TEE_DRIVER_STAND_IN
#include <fnmatch.h>

#include <linux/tee.h>

#include "tee_drv_sim.h"
#endif

namespace vt {
namespace {

// Over a real TEE client, the stand-in's controls are played by the
// stand-in driver (platform/teedrv): the transcript holds what the kernel
// sees, without the context name or whether an operation was given.
#ifdef VARNOK_TEE_DRIVER_STAND_IN
constexpr bool kOverDriver = true;
#else
// Being a constant and not a macro, it lets both wordings of the transcript be compiled in either
// build, so neither can stop building unnoticed.
constexpr bool kOverDriver = false;
#endif

// Handed to TakeWritten by address, so the position lasts from one take to the next. A child of
// Attempt gets its own copy at the fork: what it takes does not move the parent's position.
off_t g_stdoutTaken = 0;
off_t g_stderrTaken = 0;
int g_failuresFd = -1; // in a child: where its failures go
int g_childFailures = 0;
// Index of the first transcript record TakeTranscript has not yet returned.
size_t g_transcriptTaken = 0;
// Scripted times, oldest first. Each ftime call uses up one; once the queue is empty, ftime gives
// the real time.
std::deque<Sample> g_clock;
int g_clockReads = 0;
std::deque<PhysBuffer> g_buffers; // deque: references stay valid

// Child-side reporter: each failure goes to a file the parent reads once
// the child has ended, and is reported there, once, as a failure of the
// test; the child's own standard output and error are being captured.
// A child of the child (a case's own fork) inherits it and reports the same way.
class ChildReporter : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const ::testing::TestPartResult &r) override {
        if (!r.failed()) {
            return;
        }
        // This counts in the current process alone: a process the body forks raises its own copy,
        // so the child can exit with 0 although failures stand in the file.
        ++g_childFailures;
        const std::string message = r.message();
        dprintf(g_failuresFd, "%s\n%d\n%zu\n%s", r.file_name() != nullptr ? r.file_name() : "?",
                r.line_number(), message.size(), message.c_str());
    }
};

// Undoes the format of ChildReporter. For "t.cpp\n12\n5\nhello" the three newlines are at 5, 8 and
// 10, the message is the 5 bytes from 11, and the next report would start at 16. A missing or
// empty file gives no failures only if GetFile returns empty text for it.
std::vector<Failure> readFailures(const std::string &path) {
    std::vector<Failure> failures;
    const std::string text = GetFile(path.c_str());
    size_t at = 0;
    while (at < text.size()) {
        const size_t fileEnd = text.find('\n', at);
        // A newline not found is carried on as npos: adding 1 to npos would wrap to 0 and search
        // again from the start of the text.
        const size_t lineEnd = fileEnd == std::string::npos ? fileEnd : text.find('\n', fileEnd + 1);
        const size_t sizeEnd = lineEnd == std::string::npos ? lineEnd : text.find('\n', lineEnd + 1);
        // A report without its three header lines, as when the child died while writing it,
        // becomes a failure of its own, so that it is not lost.
        if (sizeEnd == std::string::npos) {
            failures.push_back({"?", 0, "(a failure report cut short: " + Visible(text.substr(at)) + ")"});
            break;
        }
        Failure f;
        f.file = text.substr(at, fileEnd - at);
        // The number ends at the newline, where strtol stops, so the field need not be cut out
        // first.
        f.line = static_cast<int>(strtol(text.c_str() + fileEnd + 1, nullptr, 10));
        const size_t size = strtoul(text.c_str() + lineEnd + 1, nullptr, 10);
        // If the message was cut short, substr returns what is there; the next position then lies
        // past the end of the text and the loop stops.
        f.message = text.substr(sizeEnd + 1, size);
        failures.push_back(f);
        at = sizeEnd + 1 + size;
    }
    return failures;
}

std::string scratchBase() {
    const char *env = getenv("VARNOK_TEST_SCRATCH");
    return env != nullptr && *env != '\0' ? env : VARNOK_TEST_SCRATCH_DIR;
}

#ifdef VARNOK_TEE_DRIVER_STAND_IN
// The cases that cannot carry over to a real TEE client (Debian 12's 3.19, Debian 13's 4.5)
// with the stand-in driver below it, each skipped with its reason: what
// they assert only a client can produce. caps: the driver's capability
// sets they cannot run in ("" all, "reg" with TEE_GEN_CAP_REG_MEM, "copy"
// without it).
struct NotOverRealClient {
    const char *pattern; // fnmatch on "Suite.Name"; ':' between alternatives
    const char *caps;
    const char *reason;
};
const NotOverRealClient kNotOverRealClient[] = {
    {"Doctor/Live.*/RejectedUuidOpensNoSession", "",
     "initialises a context and finalizes it with nothing between, which the kernel sees as a refused "
     "initialisation (the device opened, its version asked, closed)"},
    {"Clients/SessionOpening.*/Context*:Clients/SessionOpening.*/UpstreamOtherFailureIsFinal:Clients/"
     "SessionOpening.*/UpstreamDefaultTeeUnreachable",
     "",
     "fails initialisations with chosen codes; the real client answers TEEC_ERROR_ITEM_NOT_FOUND to every "
     "one"},
    {"Banner.PrintedOnceEvenWhenTheFirstOpenFails", "",
     "an initialisation failing with TEEC_ERROR_COMMUNICATION: the real client answers "
     "TEEC_ERROR_ITEM_NOT_FOUND, and the library's fallback to NULL then succeeds"},
    {"Levels/Soak.MillionRequestsWithFailures/*", "",
     "a failed initialisation is final for a first-generation client; the real client answers "
     "TEEC_ERROR_ITEM_NOT_FOUND and the library's fallback to NULL succeeds"},
    {"RecordsReportedBeyond720.ToAnOldClientShowNoEarlierRecord", "",
     "plays an older client that copies nothing back when the reported size exceeds the buffer; the real "
     "client (3.19, 4.5) copies back what fits"},
    {"DecryptAddCodecPattern.SendsTheBufferWithItsExtraLengthAndReturnsTheLength", "copy",
     "compares the address the trusted application sees with the caller's buffer; without "
     "TEE_GEN_CAP_REG_MEM the real client hands it a shared-memory copy"},
    {"DecryptAddCodecPattern.BufferInsideARegionTranslatesToItsOffset", "copy",
     "compares the address the trusted application sees with the caller's buffer; without "
     "TEE_GEN_CAP_REG_MEM the real client hands it a shared-memory copy"},
    {"DecryptAddCodecPattern.TheBufferIsHandedOverAsACopy", "reg",
     "with TEE_GEN_CAP_REG_MEM the real client registers the caller's buffer: a trusted application that "
     "decrypts in place changes it"},
};

// A word other than "", "reg" or "copy" matches no driver, so a misspelt one in the table would
// leave its case running.
bool capsMatch(const char *caps) {
    const bool reg = (tee_drv_caps() & TEE_GEN_CAP_REG_MEM) != 0u;
    return caps[0] == '\0' || (strcmp(caps, "reg") == 0 && reg) || (strcmp(caps, "copy") == 0 && !reg);
}

bool matchesOneOf(const char *patterns, const std::string &name) {
    std::istringstream alternatives(patterns);
    for (std::string pattern; std::getline(alternatives, pattern, ':');) {
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

class SkipOverRealClient : public ::testing::EmptyTestEventListener {
  public:
    // A skip before the body runs: the case's body is then not run.
    void OnTestStart(const ::testing::TestInfo &info) override {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        for (const NotOverRealClient &n : kNotOverRealClient) {
            if (matchesOneOf(n.pattern, name) && capsMatch(n.caps)) {
                GTEST_SKIP() << "over the real TEE client: " << n.reason;
            }
        }
    }
};

// The value is there to run the lambda while statics are initialised, before main starts the
// tests. The listener list takes ownership of the object, so nothing here deletes it.
const bool g_skipsInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipOverRealClient);
    return true;
}();
#endif

// What a child wrote, for a failure message: "(nothing)" when empty.
std::string written(const std::string &text) { return text.empty() ? "(nothing)\n" : text; }

const char *callName(TeeSimCall c) {
    switch (c) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        return "init";
    case TEE_SIM_FINALIZE_CONTEXT:
        return "finalize";
    case TEE_SIM_OPEN_SESSION:
        return "open";
    case TEE_SIM_CLOSE_SESSION:
        return "close";
    case TEE_SIM_INVOKE_COMMAND:
        return "invoke";
    case TEE_SIM_ALLOCATE_SHARED_MEMORY:
        return "alloc";
    case TEE_SIM_REGISTER_SHARED_MEMORY:
        return "register";
    case TEE_SIM_RELEASE_SHARED_MEMORY:
        return "release";
    }
    return "?";
}

// " p0=(1,2) p1=mem[108] p2=mem[720->144]": the parameters that are used;
// a reference to a block is "block[720->144]", "block+16[...]" at an
// offset, "whole[...]" for the whole block.
void describeParams(std::ostringstream &o, const TeeSimRecord &r) {
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t t = TEEC_PARAM_TYPE_GET(r.param_types, i);
        if (t == TEEC_NONE) {
            continue;
        }
        o << " p" << i << '=';
        if (t >= TEEC_VALUE_INPUT && t <= TEEC_VALUE_INOUT) {
            o << '(' << r.value[i].a << ',' << r.value[i].b << ')';
        } else if (t == TEEC_MEMREF_WHOLE ||
                   (t >= TEEC_MEMREF_PARTIAL_INPUT && t <= TEEC_MEMREF_PARTIAL_INOUT)) {
            o << (t == TEEC_MEMREF_WHOLE ? "whole" : "block");
            if (r.offset[i] != 0u) {
                o << '+' << r.offset[i];
            }
            o << '[' << r.size_in[i];
            if (r.size_out[i] != r.size_in[i]) {
                o << "->" << r.size_out[i];
            }
            o << ']';
        } else {
            o << (r.buffer[i] != nullptr ? "mem[" : "null[") << r.size_in[i];
            if (r.size_out[i] != r.size_in[i]) {
                o << "->" << r.size_out[i];
            }
            o << ']';
        }
    }
}

std::string describe(const TeeSimRecord &r) {
    std::ostringstream o;
    o << callName(r.call);
    switch (r.call) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        if (!kOverDriver) { // the kernel never sees the name
            o << ' ' << (r.name_null != 0 ? "NULL" : r.name);
        }
        break;
    case TEE_SIM_OPEN_SESSION:
        o << ' ' << UuidText(r.uuid) << " login=" << r.login;
        if (!kOverDriver) { // nor whether an operation was given
            o << (r.has_operation != 0 ? " op=given" : " op=none");
        }
        break;
    case TEE_SIM_INVOKE_COMMAND: {
        o << ' ' << r.command << " types=0x" << std::hex << r.param_types << std::dec;
        if (r.started != 0) {
            o << " started=" << r.started;
        }
        describeParams(o, r);
        break;
    }
    case TEE_SIM_ALLOCATE_SHARED_MEMORY:
    case TEE_SIM_REGISTER_SHARED_MEMORY:
        o << ' ' << r.block_size << " flags=0x" << std::hex << r.block_flags << std::dec;
        break;
    default:
        break;
    }
    if (r.call == TEE_SIM_INITIALIZE_CONTEXT || r.call == TEE_SIM_OPEN_SESSION ||
        r.call == TEE_SIM_INVOKE_COMMAND || r.call == TEE_SIM_ALLOCATE_SHARED_MEMORY ||
        r.call == TEE_SIM_REGISTER_SHARED_MEMORY || r.misuse != 0) {
        o << " = " << tee_sim_result_name(r.result);
    }
    if (r.misuse != 0) {
        o << " MISUSE";
    }
    return o.str();
}

} // namespace

std::string Ending::Words() const {
    if (signaled) {
        return "killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
    }
    return "exited with status " + std::to_string(code);
}

// Runs the body in a forked child with its own folder and captured output, so a crash, an exit or
// changed globals stay out of the test program. Nothing is reported to googletest here: the caller
// hands the Outcome to Report or judges it itself.
Outcome Attempt(const std::function<void()> &body) {
    // The early returns keep this ending, signaled with code 0, so neither Passed nor EndingFault
    // takes an attempt that never ran for a good one.
    Outcome outcome{{true, 0, "", ""}, {}};
    const std::string dir = NewCaseFolder(scratchBase(), "case");
    if (dir.empty()) {
        outcome.failures.push_back({__FILE__, __LINE__, std::string("no case folder: ") + strerror(errno)});
        return outcome;
    }
    // The file lies beside the case folder, not in it, so a body that lists or empties its working
    // folder does not meet it. It must therefore be removed separately from the folder.
    const std::string failuresPath = dir + ".failures";
    // O_APPEND puts each write at the end of the file, also when a process forked by the body
    // writes; O_CLOEXEC keeps the descriptor from programs the body executes.
    const int failuresFd =
        open(failuresPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    // Text still buffered at the fork would be copied into the child and come out a second time,
    // in its captured output.
    fflush(stdout);
    fflush(stderr);
    // A failed open skips the fork and takes the same way out, with errno still holding the
    // reason.
    const pid_t pid = failuresFd >= 0 ? fork() : -1;
    if (pid < 0) {
        outcome.failures.push_back({__FILE__, __LINE__, std::string("cannot fork: ") + strerror(errno)});
        close(failuresFd);
        unlink(failuresPath.c_str());
        RemoveTree(dir);
        return outcome;
    }
    if (pid == 0) {
        // An abort is an expected ending for some cases: no core files.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        g_failuresFd = failuresFd;
        // An Attempt made inside a child inherits the outer child's count, which must not decide
        // this child's exit status.
        g_childFailures = 0;
        auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
        // The usual printer would write the failures into the captured standard output, where a
        // case compares text. Release hands ownership back, hence the delete.
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new ChildReporter);
        // The folder is entered first because the two capture files have relative names; the
        // parent later reads them from that folder.
        const bool ok = chdir(dir.c_str()) == 0 && CaptureInto(1, "stdout") && CaptureInto(2, "stderr");
        if (!ok) {
            // A failed setup is not a googletest assertion, so it is written by hand in the format
            // readFailures expects.
            dprintf(failuresFd, "%s\n%d\n%zu\n%s", __FILE__, __LINE__, strlen(strerror(errno)),
                    strerror(errno));
            // EndingFault accepts status 0, or 1 with failures; 3 is neither, so the ending is
            // reported along with the failure.
            ExitChild(3);
        }
        body();
        // The parent reads the files after the child has ended, so buffered text has to be in them
        // by then.
        fflush(stdout);
        fflush(stderr);
        ExitChild(g_childFailures != 0 ? 1 : 0);
    }
    close(failuresFd);
    int status = 0;
    // A signal caught by the parent can interrupt the wait; giving up then would leave status
    // unset and the child uncollected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.ending.signaled = WIFSIGNALED(status);
    // WTERMSIG has a meaning only after a signal and WEXITSTATUS only after a normal exit, so the
    // one that applies is chosen.
    outcome.ending.code = outcome.ending.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    // Everything is read before the folder and the failures file are removed below.
    outcome.ending.out = ReadFile(dir + "/stdout");
    outcome.ending.err = ReadFile(dir + "/stderr");
    outcome.failures = readFailures(failuresPath);
    unlink(failuresPath.c_str());
    RemoveTree(dir);
    return outcome;
}

// The failures are asked for besides the status because a process forked by the body may have
// reported one while the child itself exited with 0.
bool Outcome::Passed() const { return !ending.signaled && ending.code == 0 && failures.empty(); }

// Empty when the ending tells nothing beyond the failures. Status 1 with no failure reported is a
// fault: the body may have called exit(1) itself.
std::string Outcome::EndingFault() const {
    // Status 1 is the child's own word that it reported its failures.
    if (!ending.signaled && (ending.code == 0 || (ending.code == 1 && !failures.empty()))) {
        return "";
    }
    return "the fresh child " + ending.Words() +
           (failures.empty() ? " without reporting a failure" : " after the failures above") +
           "; its standard error:\n" + written(ending.err) + "its standard output:\n" + written(ending.out);
}

void Report(const Outcome &outcome, const std::string &context) {
    // One fault (a changed message) usually fails every later step of a
    // case too: the first failure is shown whole, the others are named.
    const char *all = getenv("VARNOK_TEST_ALL_FAILURES");
    const bool showAll = all != nullptr && strcmp(all, "1") == 0;
    // With three failures and no variable set, the first is shown and its text ends with "2 more
    // failures" and the places of the other two.
    for (size_t i = 0; i < outcome.failures.size() && (i == 0 || showAll); ++i) {
        const Failure &f = outcome.failures[i];
        std::string more;
        if (!showAll && outcome.failures.size() > 1) {
            more = "\n(" + std::to_string(outcome.failures.size() - 1) + " more failures in this case, at";
            for (size_t j = 1; j < outcome.failures.size(); ++j) {
                const Failure &g = outcome.failures[j];
                // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is
                // kept.
                more += (j == 1 ? " " : ", ") + g.file.substr(g.file.rfind('/') + 1) + ":" +
                        std::to_string(g.line);
            }
            more += "; VARNOK_TEST_ALL_FAILURES=1 shows each)";
        }
        // The message holds the child's traces, those in force at the fork
        // included: a SCOPED_TRACE belongs inside the child's body.
        ADD_FAILURE_AT(f.file.c_str(), f.line) << context << f.message << more;
    }
    const std::string fault = outcome.EndingFault();
    if (!fault.empty()) {
        ADD_FAILURE() << context << fault;
    }
}

// For cases that expect an abort or an exit status: assertion failures in the child still fail the
// test, while the real ending is returned.
Ending Run(const std::function<void()> &body) {
    const Outcome o = Attempt(body);
    Report(Outcome{Ending{false, 0, "", ""}, o.failures}); // the ending is the caller's to judge
    return o.ending;
}

// For bodies that should return normally: a signal or an unexpected exit status fails the test
// too.
void Fresh(const std::function<void()> &body) { Report(Attempt(body)); }

// Meant for use inside a body; in the parent it stays 0, because the children raise their own
// copies.
int ChildFailures() { return g_childFailures; }

std::string TakeStdout() {
    std::string s;
    fflush(stderr);
    TakeWritten(1, &g_stdoutTaken, &s);
    return s;
}

std::string TakeStderr() {
    std::string s;
    fflush(stdout);
    TakeWritten(2, &g_stderrTaken, &s);
    return s;
}

// A failed write is a non-fatal failure, so the case goes on. The size is passed along, so the
// content may hold zero bytes.
void WriteFile(const std::string &path, const std::string &content) {
    EXPECT_TRUE(PutFile(path.c_str(), content.data(), content.size())) << path << ": " << strerror(errno);
}

std::string ReadFile(const std::string &path) { return GetFile(path.c_str()); }

// lstat looks at the link itself, so a link whose target is gone still counts as existing. An
// error of another kind, such as a folder that may not be searched, gives false.
bool FileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void ScriptClock(const std::vector<Sample> &samples) {
    g_clock.insert(g_clock.end(), samples.begin(), samples.end());
}

// Each pair feeds two clock reads, the start and then the end: (1500, 1720) queues 1 s 500 ms and
// 1 s 720 ms.
void ScriptDurations(const std::vector<std::pair<uint32_t, uint32_t>> &startEnd) {
    for (const auto &p : startEnd) {
        g_clock.push_back({static_cast<time_t>(p.first / 1000), static_cast<unsigned short>(p.first % 1000)});
        g_clock.push_back(
            {static_cast<time_t>(p.second / 1000), static_cast<unsigned short>(p.second % 1000)});
    }
}

// The count is never reset, so to count the reads of one step, compare the values before and after
// it.
int ClockReads() { return g_clockReads; }

// Each record is returned once, so a case can check its steps one by one without seeing earlier
// calls again.
std::string TakeTranscript() {
    std::string s;
    const size_t n = tee_sim_transcript_size();
    for (; g_transcriptTaken < n; ++g_transcriptTaken) {
        s += describe(*tee_sim_transcript(g_transcriptTaken));
        s += '\n';
    }
    return s;
}

std::string OpenLines(const char *uuid, Block block) {
    if (kOverDriver) {
        return std::string("init = TEEC_ERROR_ITEM_NOT_FOUND\ninit = TEEC_SUCCESS\nopen ") + uuid +
               " login=0 = TEEC_SUCCESS\n";
    }
    const std::string init = tee_sim_client_mode() == TEE_SIM_CLIENT_UPSTREAM
                                 ? "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_SUCCESS\n"
                                 : "init opteearmtz00 = TEEC_SUCCESS\n";
    return init + AllocLine(block) + "open " + uuid + " login=0 op=none = TEEC_SUCCESS\n";
}

std::string KernelView(const std::string &transcript) {
    if (!kOverDriver) {
        return transcript;
    }
    std::string out;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        if (line == "init opteearmtz00 = TEEC_SUCCESS") {
            out += "init = TEEC_ERROR_ITEM_NOT_FOUND\ninit = TEEC_SUCCESS\n";
            continue;
        }
        if (line.rfind("alloc ", 0) == 0 || line.rfind("register ", 0) == 0 || line == "release") {
            continue;
        }
        for (const char *word : {"init opteearmtz00 ", "init NULL "}) {
            if (line.rfind(word, 0) == 0) {
                line = "init " + line.substr(strlen(word));
            }
        }
        for (const char *word : {" op=none", " op=given"}) {
            const size_t at = line.find(word);
            if (at != std::string::npos) {
                line.erase(at, strlen(word));
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string CloseLines(Block block) { return std::string("close\n") + ReleaseLine(block) + "finalize\n"; }

std::string AllocLine(Block block) {
    if (kOverDriver) {
        return ""; // to the kernel, a block is shared memory like any other
    }
    switch (block) {
    case Block::Made:
        return "alloc 720 flags=0x2 = TEEC_SUCCESS\n";
    case Block::Refused:
        return std::string("alloc 720 flags=0x2 = ") + tee_sim_result_name(TEEC_ERROR_OUT_OF_MEMORY) + "\n";
    case Block::None:
        break;
    }
    return "";
}

std::string ReleaseLine(Block block) { return !kOverDriver && block == Block::Made ? "release\n" : ""; }

std::string Decrypt258Line(uint32_t taValue, uint32_t length, size_t size, const std::string &records,
                           const char *result, Block block) {
    const bool partial = !kOverDriver && block == Block::Made;
    return std::string("invoke 258 types=0x") + (partial ? "e51" : "651") + " p0=(" +
           std::to_string(taValue) + "," + std::to_string(length) + ") p1=mem[" + std::to_string(size) +
           "] p2=" + (partial ? "block[" : "mem[") + records + "] = " + result + "\n";
}

std::string Level265Line(int32_t level, const char *result) {
    // The transcript prints values as unsigned numbers, so a level of -1 has to be expected as
    // 4294967295.
    return "invoke 265 types=0x11 p0=(" + std::to_string(static_cast<uint32_t>(level)) +
           ",0) p1=(0,0) = " + result + "\n";
}

std::string StreamInfo259Line(uint32_t pipeline, uint32_t stream, uint32_t xc, const char *result) {
    return "invoke 259 types=0x11 p0=(" + std::to_string(pipeline) + "," + std::to_string(stream) + ") p1=(" +
           std::to_string(xc) + ",0) = " + result + "\n";
}

std::string Unlock254Line(const char *result) {
    return std::string("invoke 254 types=0x0 = ") + result + "\n";
}

::testing::AssertionResult TextEq(const char *gotExpression, const char *wantExpression,
                                  const std::string &got, const std::string &want) {
    // No difference means the texts are equal. The two expression texts come from
    // EXPECT_PRED_FORMAT2, which fills them in.
    const std::string difference = FirstDifference(got, want);
    if (difference.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << gotExpression << " is not " << wantExpression << ": " << difference;
}

std::string UuidText(const TEEC_UUID &u) {
    // 32 hex digits and three dashes make 35 characters, so the text and its ending zero fit.
    char s[40];
    snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
             u.timeHiAndVersion, u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2],
             u.clockSeqAndNode[3], u.clockSeqAndNode[4], u.clockSeqAndNode[5], u.clockSeqAndNode[6],
             u.clockSeqAndNode[7]);
    return s;
}

PhysBuffer &MapBuffer(uint32_t phys, uint32_t length, uint32_t extra) {
    // Added in 64 bits, since the sum of two 32-bit numbers can wrap round to a small size.
    uint64_t size = static_cast<uint64_t>(length) + extra;
    // The extra length is stored in bytes 4 to 7, so even an empty buffer needs 8 bytes.
    if (size < 8) {
        size = 8;
    }
    g_buffers.push_back(PhysBuffer{phys, std::vector<uint8_t>(static_cast<size_t>(size))});
    PhysBuffer &b = g_buffers.back();
    // A pattern that differs from byte to byte shows up shifted or missing data: byte 8 holds 56,
    // and byte 37 holds 3, as 259 is cut to eight bits. Bytes 0 to 3 stay zero.
    for (size_t i = 8; i < b.bytes.size(); ++i) {
        b.bytes[i] = static_cast<uint8_t>(i * 7);
    }
    memcpy(b.bytes.data() + 4, &extra, sizeof extra);
    EXPECT_EQ(halvex_sim_map(phys, static_cast<uint32_t>(b.bytes.size()), b.bytes.data()), 0);
    return b;
}

// The length is the caller's and is not checked against the buffer, so a case can pass one that
// differs from what is mapped.
TeePassInfo Pass(const PhysBuffer &buffer, uint32_t taValue, uint32_t length) {
    return TeePassInfo{0xDEADBEEFu, taValue, buffer.phys, length};
}

void ExpectCall(const std::function<int()> &call, const CallCase &c) {
    Fresh([&] {
        if (c.uuidLine != nullptr) {
            WriteFile(kUuidFile, c.uuidLine);
        }
        for (const Failing &f : c.failures) {
            tee_sim_fail(f.call, f.command, f.nth, f.result);
        }
        EXPECT_EQ(call(), c.answer);
        EXPECT_TEXT(TakeStdout(), c.out);
        EXPECT_TEXT(TakeTranscript(), c.transcript);
        EXPECT_EQ(tee_sim_open_sessions(), c.sessionsLeft);
        EXPECT_EQ(tee_sim_open_contexts(), c.contextsLeft);
    });
}

TEEC_Operation Decrypt258Operation(std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
    TEEC_Operation op;
    memset(&op, 0, sizeof op);
    op.paramTypes = TA_DECRYPT_ADD_CODEC_PATTERN_PARAM_TYPES;
    op.params[0].value.a = 1;
    op.params[0].value.b = static_cast<uint32_t>(in.size());
    op.params[1].tmpref.buffer = in.data();
    op.params[1].tmpref.size = in.size();
    op.params[2].tmpref.buffer = out.data();
    op.params[2].tmpref.size = out.size();
    return op;
}

TeeSimBalance Balance() {
    TeeSimBalance b;
    tee_sim_balance(&b);
    return b;
}

MemoryFile::~MemoryFile() {
    if (file_ != nullptr) {
        take();
    }
}

std::string MemoryFile::take() {
    fclose(file_);
    file_ = nullptr;
    std::string s(text_, size_);
    free(text_);
    text_ = nullptr;
    return s;
}

std::vector<char *> ArgvOf(std::vector<std::string> &words) {
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // Non-const: data() gives the char * that argv holds.
    // cppcheck-suppress constVariableReference
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

std::vector<uint8_t> RecordBytes(const std::vector<Record> &records) {
    std::vector<uint8_t> bytes(records.size() * TA_PROFILE_RECORD_SIZE);
    for (size_t i = 0; i < records.size(); ++i) {
        ProfileRecord r;
        // Clears the rest of a short name and any padding, so the same records always give the
        // same bytes.
        memset(&r, 0, sizeof r);
        // A name longer than the field is cut, and one that fills it has no ending zero.
        memcpy(r.name, records[i].name.data(), std::min(records[i].name.size(), sizeof r.name));
        r.time_ms = records[i].time_ms;
        memcpy(bytes.data() + i * TA_PROFILE_RECORD_SIZE, &r, sizeof r);
    }
    return bytes;
}

void AnswerRecords(const std::vector<Record> &records) {
    const std::vector<uint8_t> bytes = RecordBytes(records);
    AnswerRaw(bytes, bytes.size());
}

void AnswerRaw(const std::vector<uint8_t> &bytes, size_t reportedSize) {
    static std::vector<uint8_t> kept; // the stand-in keeps the pointer
    // This may free the memory of the previous answer, so the new pointer must be handed over
    // before the library is called again.
    kept = bytes;
    // An empty answer is still an answer: a null pointer would give the
    // stand-in's own records, taken from the clock.
    static const uint8_t kNothing = 0;
    svp_ta_sim_set_profile_answer(kept.empty() ? &kNothing : kept.data(), kept.size(), reportedSize);
}

} // namespace vt

// The library's wall-clock sampling, interposed so the tests decide what
// time it is. Resolved before libc's because the executable comes first.
extern "C" int ftime(struct timeb *tb) {
    // Counted whether the time is scripted or real.
    ++vt::g_clockReads;
    if (!vt::g_clock.empty()) {
        tb->time = vt::g_clock.front().seconds;
        tb->millitm = vt::g_clock.front().millis;
        vt::g_clock.pop_front();
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tb->time = ts.tv_sec;
        // Nanoseconds are cut down to whole milliseconds, not rounded: 123999999 gives 123, so the
        // value stays below 1000.
        tb->millitm = static_cast<unsigned short>(ts.tv_nsec / 1000000);
    }
    tb->timezone = 0;
    tb->dstflag = 0;
    return 0;
}
