// SPDX-License-Identifier: BSD-2-Clause
// A long run: a million decrypt requests (VARNOK_SOAK_REQUESTS sets
// another count, for slow runs under valgrind) in streams of a thousand,
// each stream opened by LockAVBuffer and SetOpTeeSVPInfo and ended by
// UnLockAVBuffer, with about one request in a hundred failed by the TEE:
// a failed command, a panicked trusted application, then now and again a
// session that cannot be reopened at once. Every status and every console
// line is checked; descriptors must not grow at all, resident memory not
// beyond what the first streams settle at. The loop itself allocates
// nothing, so growth would be the library's.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "tee_sim.h"

namespace {

constexpr uint32_t kLength = 256;
constexpr uint32_t kPerStream = 1000;
constexpr uint32_t kDefaultRequests = 1000000;
// What resident memory may still grow by once the first tenth of the run
// has settled it: far less than one byte per request.
constexpr long kRssSlackKiB = 512;
// AddressSanitizer holds freed memory back in its quarantine, so resident
// memory grows without a leak; LeakSanitizer looks for leaks there instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

const TEEC_Result kCommandCodes[] = {TEEC_ERROR_GENERIC, TEEC_ERROR_BUSY, TEEC_ERROR_COMMUNICATION,
                                     TEEC_ERROR_TARGET_DEAD, TEEC_ERROR_OUT_OF_MEMORY};

uint32_t requestCount() {
    const char *env = getenv("VARNOK_SOAK_REQUESTS");
    const unsigned long n = env != nullptr ? strtoul(env, nullptr, 10) : kDefaultRequests;
    return n >= kPerStream ? static_cast<uint32_t>(n) : kPerStream;
}

long residentKiB() {
    char text[128] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, text, sizeof text - 1) <= 0) {
        text[0] = '\0';
    }
    if (fd >= 0) {
        close(fd);
    }
    char *resident = nullptr;
    strtol(text, &resident, 10); // total pages, then resident pages
    return strtol(resident, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024);
}

// xorshift32: the same failures on every run.
struct Dice {
    uint32_t s = 0x9E3779B9u;
    uint32_t roll(uint32_t sides) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s % sides;
    }
};

// What the library printed since the last take, from the captured standard
// output, into a buffer reused throughout.
class Console {
  public:
    const std::string &take() {
        vt::TakeWritten(1, &at_, &text_);
        return text_;
    }

  private:
    off_t at_ = 0;
    std::string text_ = std::string(1 << 16, '\0');
};

size_t linesIn(const char *path) {
    size_t n = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[1 << 16];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            n += buf[i] == '\n' ? 1u : 0u;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return n;
}

// The run and what it expects: the session's state as the library must
// see it, the console text of the current stream, and the counts.
class SoakRun {
  public:
    explicit SoakRun(int32_t level) : level_(level) { expected_.reserve(1 << 16); }

    void startStream(bool first) {
        expected_ += vt::kLockLine;
        EXPECT_EQ(LockAVBuffer(), 0);
        ASSERT_TRUE(opens());
        if (first) {
            expected_ += vt::SvpInfoLine(1, 2, 3);
            expected_ += vt::LevelBanner(level_);
        }
        ASSERT_EQ(SetOpTeeSVPInfo(1, 2, 3), 1);
    }

    // 0.5% failed commands, 0.15% panics, and two thirds of the sessions
    // closed by them cannot be reopened by the next call: about one request
    // in a hundred fails. The first requests set the statistics going.
    void request(uint32_t i, const TeePassInfo &pass) {
        const uint32_t r = i < 10 || armedOpen_ != kNoneArmed ? 10000 : dice_.roll(10000);
        TEEC_Result failure = TEEC_SUCCESS;
        if (r < 50) {
            failure = kCommandCodes[codeIndex_++ % (sizeof kCommandCodes / sizeof kCommandCodes[0])];
            tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, 1, failure);
        } else if (r < 65) {
            tee_sim_panic();
            failure = open_ ? TEEC_ERROR_TARGET_DEAD : TEEC_SUCCESS;
        }
        uint32_t want = kLength;
        if (!opens()) {
            expected_ += vt::kDecryptSelectFailed;
            want = 0;
        } else if (failure != TEEC_SUCCESS) {
            expected_ += vt::DecryptCommandFailed(failure);
            expected_ += vt::kFreeContext;
            want = 0;
            open_ = false;
        }
        const uint32_t got = DecryptAddCodecPattern(&pass);
        failures += want == 0 ? 1 : 0;
        if (got != want && wrongStatus++ == 0) {
            firstWrong = i;
        }
        // Armed only now, so that it meets the next call that opens.
        if (failure != TEEC_SUCCESS && dice_.roll(3) < 2) {
            armedOpen_ = dice_.roll(2) == 0 ? TEE_SIM_OPEN_SESSION : TEE_SIM_INITIALIZE_CONTEXT;
            tee_sim_fail(armedOpen_, 0, 1, TEEC_ERROR_COMMUNICATION);
        }
        // The very first request is the peak that lets the later ones report.
        reports_ += level_ == 2 && got == kLength && i != 0 ? 1 : 0;
    }

    // Unlocks and checks the stream's console text, that nothing stayed
    // open and that the profile file holds the stream's reports.
    void endStream(uint32_t last, Console &console, int baselineFds) {
        if (opens()) {
            expected_ += vt::kUnlocked;
            EXPECT_EQ(UnLockAVBuffer(), 0);
        } else {
            expected_ += vt::kUnlockSelectFailed;
            EXPECT_EQ(UnLockAVBuffer(), 1);
        }
        open_ = false;
        ASSERT_TEXT(console.take(), expected_) << "stream ending with request " << last;
        expected_.clear();
        ASSERT_EQ(vt::OpenDescriptors(), baselineFds) << "after request " << last;
        ASSERT_EQ(tee_sim_open_sessions(), 0u);
        // Each report is three lines.
        ASSERT_EQ(linesIn(vt::kProfileFile), 3u * reports_) << "stream ending with request " << last;
        reports_ = 0;
    }

    uint32_t failures = 0;
    uint32_t wrongStatus = 0;
    uint32_t firstWrong = 0;

  private:
    static constexpr TeeSimCall kNoneArmed = TEE_SIM_CLOSE_SESSION; // cannot be failed

    // The next call that must open a session: false when an armed failure
    // of the context or the session refuses it.
    bool opens() {
        if (open_) {
            return true;
        }
        if (armedOpen_ != kNoneArmed) {
            armedOpen_ = kNoneArmed;
            return false;
        }
        if (!bannerShown_) {
            expected_ += vt::Banner();
            bannerShown_ = true;
        }
        open_ = true;
        return true;
    }

    int32_t level_;
    Dice dice_;
    std::string expected_;
    bool open_ = false;
    bool bannerShown_ = false;
    TeeSimCall armedOpen_ = kNoneArmed;
    size_t codeIndex_ = 0;
    uint32_t reports_ = 0;
};

struct SoakCase {
    const char *name;
    int32_t level;
};

void PrintTo(const SoakCase &c, std::ostream *os) { *os << c.name; }

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, MillionRequestsWithFailures) {
    const SoakCase c = GetParam();
    vt::Fresh([&] {
        tee_sim_set_recording(0);
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "debug_log_level=" + std::to_string(c.level) + "\n");
        // The first profiled request is a peak; the real clock then makes
        // ordinary ones, so from the second request on each one reports.
        vt::ScriptDurations({{0, 100}});
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
        const TeePassInfo pass = vt::Pass(b, 3, kLength);
        const uint32_t requests = requestCount();
        Console console;
        const int baselineFds = vt::OpenDescriptors();
        long settledKiB = 0;

        SoakRun run(c.level);
        for (uint32_t i = 0; i < requests; ++i) {
            // A stream that failed has said where; the rest would repeat it.
            if (i % kPerStream == 0) {
                run.startStream(i == 0);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
            run.request(i, pass);
            if (i % kPerStream == kPerStream - 1) {
                run.endStream(i, console, baselineFds);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                if (i + 1 == requests / 10 / kPerStream * kPerStream) {
                    settledKiB = residentKiB();
                }
            }
        }
        EXPECT_EQ(run.wrongStatus, 0u) << "first at request " << run.firstWrong;
        EXPECT_GE(run.failures, requests / 150) << "the run injected too few failures";
        const TeeSimBalance bal = vt::Balance();
        EXPECT_EQ(bal.misuses, 0u);
        EXPECT_EQ(bal.sessions_opened, bal.sessions_closed);
        EXPECT_EQ(bal.contexts_opened, bal.contexts_closed);
        if (settledKiB != 0 && !kAddressSanitizer) {
            EXPECT_LE(residentKiB(), settledKiB + kRssSlackKiB);
        }
    });
}

const SoakCase kCases[] = {{"Level0", 0}, {"Level2", 2}};

INSTANTIATE_TEST_SUITE_P(Levels, Soak, ::testing::ValuesIn(kCases), vt::CaseName());

} // namespace
