// SPDX-License-Identifier: BSD-2-Clause
// The debug-level file's first line. The library reads it on every decrypt
// request until the level has been dealt with, and a level is dealt with
// once command 265 succeeds, so here 265 always fails: each input is read
// afresh by the real request path in this process, and libFuzzer sees its
// coverage. A line without the key would mark the level dealt with for the
// rest of the process, so such inputs go to a fresh copy of the library,
// loaded for that input alone (a fork per input costs far more). Under
// AddressSanitizer each load leaves some 20 KiB of shadow memory behind:
// runs of minutes stay far below libFuzzer's memory limit, days would not.
#include <dlfcn.h>
#include <sys/timeb.h>

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "fuzz_common.h"
#include "halvex_sim.h"
#include "library_clock.h" // where the library samples with clock_gettime
#include "tee_sim.h"
#include "varnok.h"
#include "varnok_ta.h"

namespace {

constexpr uint32_t kPhys = 0x40000000u;
constexpr uint32_t kLength = 64;
constexpr TEEC_Result kLevelRefused = TEEC_ERROR_GENERIC;
uint8_t g_buffer[kLength]; // second word 0: no extra length
const TeePassInfo kPass = {0, 1, kPhys, kLength};

bool g_bannerShown = false;
int32_t g_level = 0; // what the library holds since the last keyed line

const char kKey[] = "debug_log_level";
constexpr size_t kKeySize = sizeof kKey - 1;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The value after the first run of '=', up to the next '=' or the end;
// false when there is none (the library may then take any level).
bool expectedLevel(const vf::Line &l, int32_t *level) {
    const char *p = l.text + kKeySize;
    while (*p != '\0' && *p != '=') {
        ++p;
    }
    while (*p == '=') {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    while (isSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v <= INT64_C(1) << 32) { // far beyond the 32-bit range: clamped anyway
            v = v * 10 + (*p - '0');
        }
    }
    v = negative ? -v : v;
    *level = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    return true;
}

// The level the library announced, for the lines whose level is its choice:
// the announcement's text up to the level is what any two levels share.
bool announcedLevel(const std::string &out, int32_t *level) {
    static const std::string zero = vt::LevelBanner(0);
    static const std::string one = vt::LevelBanner(1);
    static const size_t head =
        static_cast<size_t>(std::mismatch(zero.begin(), zero.end(), one.begin()).first - zero.begin());
    if (out.compare(0, head, zero, 0, head) != 0) {
        return false;
    }
    char *end = nullptr;
    const long long v = strtoll(out.c_str() + head, &end, 10);
    if (end == out.c_str() + head || v > INT32_MAX || v < INT32_MIN) {
        return false;
    }
    *level = static_cast<int32_t>(v);
    const std::string announcement = vt::LevelBanner(*level);
    return out.compare(0, announcement.size(), announcement) == 0;
}

std::string bannerOnce() {
    std::string b = g_bannerShown ? "" : vt::Banner();
    g_bannerShown = true;
    return b;
}

void keyedLine(const uint8_t *data, size_t size) {
    vf::writeFile(vt::kLevelFile, data, size);
    tee_sim_clear_transcript();
    const uint32_t got = DecryptAddCodecPattern(&kPass);
    const int unlocked = UnLockAVBuffer();
    const std::string out = vf::takeStdout();

    int32_t level = 0;
    if (!expectedLevel(vf::firstLine(data, size), &level) && !announcedLevel(out, &level)) {
        vf::fail("no level announced:\n" + out);
    }
    g_level = level;
    // Announced; the session opened for 265 is closed when 265 fails; the
    // request opens it again and is profiled at the new level at once.
    std::string expected = vt::LevelBanner(level) + bannerOnce();
    expected += vt::CommandFailed(0xffff0000u) + vt::kFreeContext;
    expected += vt::LevelWarningAt(level);
    expected += vt::kUnlocked;
    vf::expectEqual(out, expected, "keyed level line");
    if (got != kLength || unlocked != 0) {
        vf::fail("request returned " + vf::str(got) + ", unlock " + std::to_string(unlocked));
    }
    // init, alloc, open, 265, close, release, finalize, init, alloc, open,
    // 258, 254, close, release, finalize
    const TeeSimRecord *sent = tee_sim_transcript(3);
    if (tee_sim_calls_total() != 15 || sent == nullptr || sent->command != TA_CMD_SET_LOG_LEVEL ||
        sent->param_types != TA_SET_LOG_LEVEL_PARAM_TYPES ||
        sent->value[0].a != static_cast<uint32_t>(level) || sent->value[0].b != 0 || sent->value[1].a != 0 ||
        sent->value[1].b != 0) {
        vf::fail("command 265 did not carry level " + std::to_string(level) + " (" +
                 vf::str(tee_sim_calls_total()) + " calls)");
    }
    vf::expectQuiet(0);
}

bool sent265() {
    for (size_t i = 0; i < tee_sim_transcript_size(); ++i) {
        if (tee_sim_transcript(i)->command == TA_CMD_SET_LOG_LEVEL) {
            return true;
        }
    }
    return false;
}

template <typename F> F symbol(void *library, const char *name) {
    void *p = dlsym(library, name);
    if (p == nullptr) {
        vf::fail(std::string(name) + " not found in the fresh library: " + dlerror());
    }
    return reinterpret_cast<F>(p);
}

// The line is taken as no configuration at all, and the file is not read
// again, whatever it says later.
void unkeyedLine(const uint8_t *data, size_t size) {
    void *fresh = dlopen(VARNOK_FUZZ_FRESH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (fresh == nullptr) {
        vf::fail(std::string("cannot load " VARNOK_FUZZ_FRESH_LIBRARY ": ") + dlerror());
    }
    const auto decrypt = symbol<uint32_t (*)(const TeePassInfo *)>(fresh, "DecryptAddCodecPattern");
    const auto unlock = symbol<int (*)()>(fresh, "UnLockAVBuffer");
    vf::writeFile(vt::kLevelFile, data, size);
    tee_sim_clear_transcript();
    const uint32_t first = decrypt(&kPass);
    vf::writeFile(vt::kLevelFile, "debug_log_level=1\n", 18);
    const uint32_t second = decrypt(&kPass);
    const int unlocked = unlock();
    const std::string out = vf::takeStdout();
    dlclose(fresh);
    vf::expectEqual(out, vt::Banner() + vt::kUnlocked, "line without the key");
    if (first != kLength || second != kLength || unlocked != 0 || sent265()) {
        vf::fail("line without the key: results " + vf::str(first) + ", " + vf::str(second) + ", unlock " +
                 std::to_string(unlocked) + (sent265() ? "; 265 sent" : ""));
    }
    vf::expectQuiet(0);
}

} // namespace

// The fresh copy defines the same exported objects as the linked one, on
// purpose; AddressSanitizer would take that for a one-definition breach.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's hook
extern "C" const char *__asan_default_options() { return "detect_odr_violation=0"; }

// One fixed time: every request takes "0 ms" (counted as 1), so no report is
// ever written and the console text depends on the line alone.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc's name is reserved
extern "C" int ftime(struct timeb *tb) { return vf::setTime(tb, 1000000); }

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    vf::setup(argc, argv);
    vf::writeFile(vt::kUuidFile, vt::kDefaultUuidLine, strlen(vt::kDefaultUuidLine));
    if (halvex_sim_map(kPhys, kLength, g_buffer) != 0 ||
        tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_LOG_LEVEL, 0, kLevelRefused) != 0) {
        vf::fail("cannot set up the stand-ins");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vf::startInput();
    const vf::Line l = vf::firstLine(data, size);
    if (strncmp(l.text, kKey, kKeySize) == 0) {
        keyedLine(data, size);
    } else {
        unkeyedLine(data, size);
    }
    return 0;
}
