// Test harness: every case runs in a freshly forked child, so the library's
// process-wide state is as the loader left it, in a scratch folder of its
// own (the test build reads Customer/... and tmp/... relative to it), with
// standard output and standard error captured.
#ifndef VARNOK_TESTS_HARNESS_H
#define VARNOK_TESTS_HARNESS_H

#include <stdint.h>
#include <sys/timeb.h>
#include <time.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

extern "C" { // a board-style header may have no guards of its own
#include "tee_client_api.h"
}
#include "varnok.h"
#include "varnok_ta.h"

namespace vt {

// The files of the test build of the library, relative to the case folder.
inline constexpr const char *kUuidFile = VARNOK_TEST_UUID_FILE;
inline constexpr const char *kLevelFile = VARNOK_TEST_LEVEL_FILE;
inline constexpr const char *kProfileFile = VARNOK_TEST_PROFILE_FILE;

// Runs body in a forked child with a fresh library; the calling test fails
// if any expectation in the child fails or the child dies. A child that
// dies (the stand-in client aborts on misuse) is reported in words, with
// what it wrote to standard error.
void Fresh(const std::function<void()> &body);

// How a child ended, for tests that expect it to die.
struct Ending {
    bool signaled;             // killed by a signal
    int code;                  // the signal, or the exit status
    std::string out;           // everything the child wrote to standard output
    std::string err;           // and to standard error
    std::string Words() const; // e.g. "killed by signal 6 (Aborted)"
};
// Runs body in a forked child as Fresh does, without judging the ending.
Ending Run(const std::function<void()> &body);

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

// Transcript lines for the usual opening and closing of the session, as
// the client mode set now answers them: a first-generation client accepts
// "opteearmtz00"; an upstream one refuses it and the library asks for the
// default TEE (NULL).
std::string OpenLines(const char *uuid = "79f0049a-4098-8642-ab92e65be0885f95");
std::string CloseLines();

// The banner printed before the first session opens.
std::string Banner();

// A UUID file naming the default trusted application.
inline constexpr const char *kDefaultUuidLine = "79f0049a-4098-8642-ab92e65be0885f95\n";

// The announcement of a debug level read from the level file.
std::string LevelBanner(int32_t level);

inline const std::string kLockLine = "Lock av buffe(svp don't need implement in optee \n";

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

} // namespace vt

#endif
