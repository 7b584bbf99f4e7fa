// SPDX-License-Identifier: BSD-2-Clause
// The UUID file's first line. Each input becomes Customer/OPTEE_UUID and
// UnLockAVBuffer, which reads the file whenever no session is open, picks
// the trusted application; it always closes the session again, so every
// input starts from the same state. The line is checked against the file
// format: 8 digits, any character, 4, any, 4, any, 16 digits.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_common.h"
#include "tee_sim.h"
#include "varnok.h"
#include "varnok_ta.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Digits at [at, at + n) most significant first; false on a bad digit.
bool field(const vf::Line &l, size_t at, size_t n, uint32_t *out) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = hexDigit(l.text[at + i]);
        if (d < 0) {
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

bool parse(const vf::Line &l, TEEC_UUID *u) {
    uint32_t v = 0;
    if (!field(l, 0, 8, &v)) {
        return false;
    }
    u->timeLow = v;
    if (!field(l, 9, 4, &v)) {
        return false;
    }
    u->timeMid = static_cast<uint16_t>(v);
    if (!field(l, 14, 4, &v)) {
        return false;
    }
    u->timeHiAndVersion = static_cast<uint16_t>(v);
    for (size_t i = 0; i < 8; ++i) {
        if (!field(l, 19 + 2 * i, 2, &v)) {
            return false;
        }
        u->clockSeqAndNode[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool sameUuid(const TEEC_UUID &a, const TEEC_UUID &b) {
    return a.timeLow == b.timeLow && a.timeMid == b.timeMid && a.timeHiAndVersion == b.timeHiAndVersion &&
           memcmp(a.clockSeqAndNode, b.clockSeqAndNode, sizeof a.clockSeqAndNode) == 0;
}

bool g_bannerShown = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    vf::setup(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vf::startInput();
    vf::writeFile(vt::kUuidFile, data, size);
    tee_sim_clear_transcript();
    const int rc = UnLockAVBuffer();
    const std::string out = vf::takeStdout();

    TEEC_UUID want;
    memset(&want, 0, sizeof want);
    if (!parse(vf::firstLine(data, size), &want)) {
        // Rejected: no session, no fallback to the default UUID.
        vf::expectEqual(out, vt::kUuidRejected + vt::kUnlockSelectFailed, "rejected line");
        if (rc != 1 || tee_sim_calls_total() != 0) {
            vf::fail("rejected line: result " + std::to_string(rc) + " and " +
                     vf::str(tee_sim_calls_total()) + " TEE calls");
        }
    } else {
        // Accepted: the session goes to exactly that UUID. Only the default
        // one is installed, so any other is answered "not found".
        const TEEC_UUID svp = TA_SVP_UUID;
        const bool installed = sameUuid(want, svp);
        std::string expected = g_bannerShown ? "" : vt::Banner();
        g_bannerShown = true;
        expected += installed ? vt::kUnlocked : vt::kUnlockSelectFailed;
        vf::expectEqual(out, expected, "accepted line");
        // init, the records block, open
        const TeeSimRecord *open = tee_sim_transcript(2);
        if (open == nullptr || open->call != TEE_SIM_OPEN_SESSION || !sameUuid(open->uuid, want)) {
            vf::fail("accepted line: the session was not opened with the UUID it names");
        }
        if (rc != (installed ? 0 : 1) || tee_sim_calls_total() != (installed ? 7u : 5u)) {
            vf::fail("accepted line: result " + std::to_string(rc) + " and " +
                     vf::str(tee_sim_calls_total()) + " TEE calls");
        }
    }
    vf::expectQuiet(0);
    return 0;
}
