/* SPDX-License-Identifier: BSD-2-Clause */
// Test harness: every case runs in a freshly forked child, so the library's
// process-wide state is as the loader left it, in a scratch folder of its
// own (the test build reads Customer/... and tmp/... relative to it), with
// standard output and standard error captured.
#ifndef VARNOK_TESTS_HARNESS_H
#define VARNOK_TESTS_HARNESS_H

#include <stdint.h>
#include <stdio.h>
#include <sys/timeb.h>
#include <time.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

extern "C" { // a board-style header may have no guards of its own
#include "tee_client_api.h"
}
#include "kit.h"
#include "messages.h"
#include "tee_sim.h"
#include "varnok.h"
#include "varnok_ta.h"

#include <gtest/gtest.h>

namespace vt {

// The suite runs over the stand-in client, or over a real one (Debian's)
// with the stand-in driver below it: there the stand-in's controls are
// played where the kernel would see them (platform/teedrv), and a case
// expects what the real client turns its failure into.
#ifdef VARNOK_TEE_DRIVER_STAND_IN
constexpr bool kOverRealClient = true;
#else
constexpr bool kOverRealClient = false;
#endif

// The files of the test build of the library (kUuidFile, kLevelFile,
// kProfileFile) are the kit's, in kit.h; the console texts in messages.h.

// Runs body in a forked child with a fresh library; the calling test fails
// if any expectation in the child fails or the child dies. The child's
// first failure is reported at its place in the test, the others named
// (see Report); a child that dies or exits without a reported failure (the
// stand-in client aborts on misuse) is reported in words, with what it
// wrote to standard error.
void Fresh(const std::function<void()> &body);

// How a child ended, for tests that expect it to die.
struct Ending {
    bool signaled;             // killed by a signal
    int code;                  // the signal, or the exit status
    std::string out;           // everything the child wrote to standard output
    std::string err;           // and to standard error
    std::string Words() const; // e.g. "killed by signal 6 (Aborted)"
};
// A failure the child reported, and everything about a child's run.
struct Failure {
    std::string file;
    int line;
    std::string message;
};
struct Outcome {
    Ending ending;
    std::vector<Failure> failures;
    // Ended normally with status 0 and reported nothing.
    bool Passed() const;
    // Why the child's ending is itself a failure, in words ("" when it is not).
    std::string EndingFault() const;
};
// Runs body in a forked child as Fresh does, judging nothing: for tests
// that look at many runs before they report (the fault sweep).
Outcome Attempt(const std::function<void()> &body);
// Reports an outcome's first failure whole, with context before its
// message, and names the places of the others (VARNOK_TEST_ALL_FAILURES=1
// in the environment shows each whole); then its ending, when that is a
// failure of its own.
void Report(const Outcome &outcome, const std::string &context = "");

// Runs body in a forked child as Fresh does, without judging the ending
// (the failures the child reports still fail the test).
Ending Run(const std::function<void()> &body);

// Failures reported so far in this child, for a child of the case's own
// that ends with vt::ExitChild(status) and wants to say whether it failed.
int ChildFailures();

// What the child printed since the last take.
std::string TakeStdout();
std::string TakeStderr();

void WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);

// Wall-clock samples the library will read, in order; once they are used
// up the real clock answers. ClockReads counts every sample taken.
struct Sample {
    time_t seconds;
    unsigned short millis;
};
void ScriptClock(const std::vector<Sample> &samples);
// Each pair (start ms, end ms) becomes two samples.
void ScriptDurations(const std::vector<std::pair<uint32_t, uint32_t>> &startEnd);
int ClockReads();

// The TEE calls since the last take, one line each, e.g.
//   init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND
//   init NULL = TEEC_SUCCESS
//   open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS
//   invoke 259 types=0x11 p0=(1,2) p1=(3,0) = TEEC_SUCCESS
//   invoke 258 types=0x651 p0=(7,100) p1=mem[108] p2=mem[720->144] = TEEC_SUCCESS
//   close
//   finalize
// Misuse (only seen when the stand-in's stop is turned off) ends its line
// with " MISUSE".
std::string TakeTranscript();

// A transcript as the stand-in client writes it (either mode), as it reads
// over a real client: the kernel's view, where the client is upstream (a
// named initialisation that succeeded is the refused name and NULL), no
// context name, no op=, and no lines of shared-memory blocks (to the
// kernel, a block is shared memory like any other). Unchanged over the
// stand-in client.
std::string KernelView(const std::string &transcript);

// The session's records block, as the transcript shows it: made between
// the context and the session and released between the session and the
// context (Made, the usual), refused by the client (the session's
// requests send the records as a temporary reference), or not asked for.
// Over a real client the kernel sees blocks as any shared memory: no line.
enum class Block { Made, Refused, None };

// Transcript lines for the usual opening and closing of the session, as
// the client mode set now answers them: a first-generation client accepts
// "opteearmtz00"; an upstream one refuses it and the library asks for the
// default TEE (NULL).
std::string OpenLines(const char *uuid = "79f0049a-4098-8642-ab92e65be0885f95", Block block = Block::Made);
std::string CloseLines(Block block = Block::Made);
// The block's own lines: "alloc 720 flags=0x2 = ..." and "release".
std::string AllocLine(Block block = Block::Made);
std::string ReleaseLine(Block block = Block::Made);
// The usual command lines: 259 with the stream information, 258 with its buffer's size and what the records
// parameter held ("720", or "720->108" when the trusted application wrote
// 108 bytes; a partial reference to the block, types 0xe51, unless the
// block was not made), 265 with a level, 254.
std::string Decrypt258Line(uint32_t taValue, uint32_t length, size_t size, const std::string &records,
                           const char *result = "TEEC_SUCCESS", Block block = Block::Made);
std::string Level265Line(int32_t level, const char *result = "TEEC_SUCCESS");
std::string Unlock254Line(const char *result = "TEEC_SUCCESS");
std::string StreamInfo259Line(uint32_t pipeline, uint32_t stream, uint32_t xc,
                              const char *result = "TEEC_SUCCESS");

std::string UuidText(const TEEC_UUID &uuid);

// A data buffer in simulated physical memory: the second word holds the
// extra length the library adds to u32Length.
struct PhysBuffer {
    uint32_t phys;
    std::vector<uint8_t> bytes;
};
// Maps a buffer of length + extra bytes (at least 8) at phys.
PhysBuffer &MapBuffer(uint32_t phys, uint32_t length, uint32_t extra);
TeePassInfo Pass(const PhysBuffer &buffer, uint32_t taValue, uint32_t length);

// The trusted application's answer to 258: the given records.
struct Record {
    std::string name; // up to 32 bytes; 32 leaves no zero byte
    uint32_t time_ms;
};
// The records as the trusted application writes them, 36 bytes each.
std::vector<uint8_t> RecordBytes(const std::vector<Record> &records);
void AnswerRecords(const std::vector<Record> &records);
void AnswerRaw(const std::vector<uint8_t> &bytes, size_t reportedSize);

// A failure the stand-in is set to make (tee_sim_fail).
struct Failing {
    TeeSimCall call;
    uint32_t command;
    uint32_t nth;
    TEEC_Result result;
};
// The skeleton of a case of one call of the library's: on a fresh library
// with the UUID file written (unless uuidLine is nullptr) and the failures
// set, the call answers `answer`, prints `out`, makes the TEE calls of
// `transcript` and leaves the sessions and contexts open that it says.
struct CallCase {
    std::vector<Failing> failures;
    int answer;
    std::string out;
    std::string transcript;
    uint32_t sessionsLeft;
    uint32_t contextsLeft;
    const char *uuidLine = kDefaultUuidLine;
};
void ExpectCall(const std::function<int()> &call, const CallCase &c);

// Command 258's operation as the library builds it (the stream's value 1
// and the data's length, the data, the records buffer), over buffers of
// the caller's.
TEEC_Operation Decrypt258Operation(std::vector<uint8_t> &in, std::vector<uint8_t> &out);

// The stand-in's balance of the calls so far (tee_sim_balance): a case
// checks that the library misused nothing, or what its own calls left open.
TeeSimBalance Balance();

// A stream that writes to memory, for a program's output in a case:
// take() closes it and gives what it holds.
class MemoryFile {
  public:
    MemoryFile() : file_(open_memstream(&text_, &size_)) {}
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    ~MemoryFile();
    FILE *get() const { return file_; }
    std::string take();

  private:
    char *text_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

// The argv of a command line held in words: pointers into them, then a
// null pointer.
std::vector<char *> ArgvOf(std::vector<std::string> &words);

// A table's case named by its `name` field, for INSTANTIATE_TEST_SUITE_P:
// ::testing::ValuesIn(kCases), vt::CaseName().
struct CaseName {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        return info.param.name;
    }
};

// Text comparison that shows where two texts first differ, not both whole:
// EXPECT_TEXT(got, want) and ASSERT_TEXT(got, want).
::testing::AssertionResult TextEq(const char *gotExpression, const char *wantExpression,
                                  const std::string &got, const std::string &want);

} // namespace vt

#define EXPECT_TEXT(got, want) EXPECT_PRED_FORMAT2(::vt::TextEq, got, want)
#define ASSERT_TEXT(got, want) ASSERT_PRED_FORMAT2(::vt::TextEq, got, want)

#endif
