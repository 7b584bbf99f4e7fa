// SPDX-License-Identifier: BSD-2-Clause
// The trusted application's answer to command 258, fed into the profiling
// at debug level 2. Each input sets the request's two clock samples, the
// record size the trusted application reports and the record bytes it
// writes (names need not end in a zero byte); the report in the profile
// file is compared with one rendered here from the record layout. The
// statistics live for the whole process, so they are followed here too;
// LockAVBuffer ends the file after each input, so the next request starts
// it afresh and the file holds exactly one report.
//
// Input: start ms (4 bytes), end ms (4), reported size (8; its top bit set:
// the client is one that copies nothing back when the size does not fit),
// record bytes.
#include <sys/timeb.h>

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "fuzz_common.h"
#include "halvex_sim.h"
#include "library_clock.h" // where the library samples with clock_gettime
#include "svp_ta_sim.h"
#include "tee_sim.h"
#include "varnok.h"
#include "varnok_ta.h"

namespace {

constexpr uint32_t kPhys = 0x40000000u;
constexpr uint32_t kLength = 1000;
uint8_t g_buffer[kLength]; // second word 0: no extra length
const TeePassInfo kPass = {0, 1, kPhys, kLength};
constexpr size_t kHeader = 16;
// Past the 720 bytes the library hands over, and within what the simulated
// trusted application keeps.
constexpr size_t kMaxRecordBytes = 1024;
constexpr uint64_t kOldClient = uint64_t{1} << 63;

// The samples the next request reads.
uint32_t g_samples[2];
size_t g_samplesLeft = 0;

// What the library reads its records from: the session's shared-memory
// block, which it clears before each profiled request and which the
// trusted application writes itself (its bytes cut to the block), whatever
// size it reports; so a client that copies nothing back of a temporary
// reference whose size does not fit changes nothing here.
uint8_t g_records[TA_PROFILE_BUFFER_SIZE];
uint32_t average_count, average_sum, peak_count, peak_sum, max_peak, max_TA_peak;

uint32_t timeAt(size_t i) {
    uint32_t t;
    memcpy(&t, g_records + i * TA_PROFILE_RECORD_SIZE + TA_PROFILE_NAME_SIZE, sizeof t);
    return t;
}

// The request: returns the report it must write ("" when none is due).
std::string profile(const uint8_t *bytes, size_t len, size_t reported, uint32_t start, uint32_t end) {
    memset(g_records, 0, sizeof g_records);
    memcpy(g_records, bytes, std::min(len, sizeof g_records));
    const size_t count = std::min<size_t>(reported / TA_PROFILE_RECORD_SIZE, TA_PROFILE_RECORD_MAX);
    uint32_t d = end - start;
    d = d == 0 ? 1 : d;
    // No whole record: the library takes a span of 0.
    const uint32_t span = count == 0 ? 0 : timeAt(count - 1) - timeAt(0);
    if (d <= 30) {
        ++average_count;
        average_sum += d;
    } else {
        ++peak_count;
        peak_sum += d;
    }
    if (d > max_peak) {
        max_peak = d;
        max_TA_peak = span;
    }
    if (average_count == 0 || peak_count == 0) {
        return "";
    }
    std::string r = vt::ReportClientLine({d, kLength, kLength / d, peak_count, max_peak, max_TA_peak,
                                          peak_sum / peak_count, average_sum / average_count,
                                          (average_sum + peak_sum) / (average_count + peak_count)});
    r += vt::ReportTaLine(span, d - span, start, end);
    uint32_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        const char *name = reinterpret_cast<const char *>(g_records + i * TA_PROFILE_RECORD_SIZE);
        r += vt::RecordText(std::string(name, strnlen(name, TA_PROFILE_NAME_SIZE)), timeAt(i) - previous,
                            timeAt(i));
        previous = timeAt(i);
    }
    return r + "\n";
}

// A reported size beyond the 720 bytes handed over still makes a successful
// request: the client keeps the trusted application's result.
void request(const uint8_t *bytes, size_t len, size_t reported, bool oldClient, uint32_t start, uint32_t end,
             const std::string &console = "") {
    svp_ta_sim_set_profile_answer(bytes, len, reported);
    tee_sim_set_copy_back(oldClient ? TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG : TEE_SIM_COPY_BACK_WHAT_FITS);
    g_samples[0] = start;
    g_samples[1] = end;
    g_samplesLeft = 2;
    const uint32_t got = DecryptAddCodecPattern(&kPass);
    const std::string expected = profile(bytes, len, reported, start, end);
    if (got != kLength || g_samplesLeft != 0) {
        vf::fail("request returned " + vf::str(got) + " and left " + vf::str(g_samplesLeft) + " samples");
    }
    if (LockAVBuffer() != 0) {
        vf::fail("LockAVBuffer failed");
    }
    vf::expectEqual(vf::readFile(vt::kProfileFile), expected, "profile report");
    vf::expectEqual(vf::takeStdout(), console + vt::kLockLine, "console");
    vf::expectQuiet(1);
}

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc's name is reserved
extern "C" int ftime(struct timeb *tb) {
    const uint32_t ms = g_samplesLeft != 0 ? g_samples[2 - g_samplesLeft--] : 0;
    return vf::setTime(tb, ms);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    vf::setup(argc, argv);
    vf::writeFile(vt::kUuidFile, vt::kDefaultUuidLine, strlen(vt::kDefaultUuidLine));
    vf::writeFile(vt::kLevelFile, "debug_log_level=2\n", 18);
    if (halvex_sim_map(kPhys, kLength, g_buffer) != 0) {
        vf::fail("cannot map the buffer");
    }
    // The first request announces the level and opens the session; the
    // second makes sure both kinds of request have been seen, so every
    // input's request writes a report.
    uint8_t one[TA_PROFILE_RECORD_SIZE] = {'s', 't', 'a', 'r', 't'};
    request(one, sizeof one, sizeof one, false, 0, 10, vt::LevelBanner(2) + vt::Banner());
    request(one, sizeof one, sizeof one, false, 100, 150);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vf::startInput();
    uint8_t header[kHeader] = {};
    memcpy(header, data, size < kHeader ? size : kHeader);
    uint32_t start = 0;
    uint32_t end = 0;
    uint64_t reported = 0;
    memcpy(&start, header, 4);
    memcpy(&end, header + 4, 4);
    memcpy(&reported, header + 8, 8);
    const uint8_t *bytes = size > kHeader ? data + kHeader : header; // any non-null pointer
    size_t len = size > kHeader ? size - kHeader : 0;
    len = len > kMaxRecordBytes ? kMaxRecordBytes : len;
    request(bytes, len, static_cast<size_t>(reported & ~kOldClient), (reported & kOldClient) != 0, start,
            end);
    return 0;
}
