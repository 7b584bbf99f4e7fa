// SPDX-License-Identifier: BSD-2-Clause
// A whole secure stream with each TEE call in it failed in turn: stream
// information, decrypt requests at debug levels 0, 1 and 2, lock, another
// request, unlock, unlock with a handle. The positions are those of the
// stream without faults, found by running the model below, which says what
// every call must print and return, which TEE calls must follow, and what
// must be open afterwards. The trusted application's panic is swept
// separately: it strikes between two calls, while a session is open. Both
// sweeps run on both kinds of TEE client: on an upstream one each opening
// starts with a refused name and a second initialisation with NULL, and
// either initialisation may be the one that fails.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tee_sim.h"

namespace {

// Over a real TEE client (Debian's, the stand-in driver below it): a failed
// initialisation is a refused open of the device, which the client answers
// TEEC_ERROR_ITEM_NOT_FOUND whatever failed; the kernel never sees whether
// an initialisation named a context; and the client holds descriptors of
// its own while its context is open.
using vt::kOverRealClient;

constexpr uint32_t kLength = 1000;
constexpr uint32_t kPipeline = 1, kStream = 2, kXc = 3;

enum class Op { Info, Decrypt, Lock, Unlock, UnlockEx };
const Op kOps[] = {Op::Info, Op::Decrypt, Op::Decrypt, Op::Decrypt,
                   Op::Lock, Op::Decrypt, Op::Unlock,  Op::UnlockEx};
// Clock samples of the profiled requests: ordinary, peak, ordinary, ...
const std::vector<std::pair<uint32_t, uint32_t>> kDurations = {{1000, 1010}, {2000, 2050}, {3000, 3020},
                                                               {4000, 4005}, {5000, 5040}, {6000, 6001}};

const TEEC_Result kCodes[] = {TEEC_ERROR_GENERIC, TEEC_ERROR_COMMUNICATION, TEEC_ERROR_TARGET_DEAD,
                              TEEC_ERROR_ITEM_NOT_FOUND, 0x00000001u /* a trusted application's own code */};
// A real client is of one kind, upstream: over it the sweeps run in that
// mode alone.
std::vector<TeeSimClientMode> clientModes() {
    if (kOverRealClient) {
        return {TEE_SIM_CLIENT_UPSTREAM};
    }
    return {TEE_SIM_CLIENT_FIRST_GENERATION, TEE_SIM_CLIENT_UPSTREAM};
}

const char *modeName(TeeSimClientMode mode) {
    return mode == TEE_SIM_CLIENT_UPSTREAM ? "Upstream" : "FirstGeneration";
}
const int32_t kLevels[] = {0, 1, 2};

struct Call {
    TeeSimCall kind;
    uint32_t command;
    bool nullName; // an initialisation with NULL, the default TEE
    bool operator==(const Call &o) const {
        return kind == o.kind && command == o.command && (kOverRealClient || nullName == o.nullName);
    }
    // What the stand-in counts failures by.
    bool sameTarget(const Call &o) const { return kind == o.kind && command == o.command; }
};

// What the stream does, call by call, when the injectable TEE call number
// failAt (1-based, 0 for none) answers code, or when the trusted
// application panics before operation panicBefore.
struct Model {
    Model(int32_t debugLevel, TeeSimClientMode clientMode) : level(debugLevel), mode(clientMode) {}

    int32_t level;
    TeeSimClientMode mode;
    size_t failAt = 0;
    TEEC_Result code = TEEC_SUCCESS;
    size_t panicBefore = SIZE_MAX;

    std::vector<Call> calls; // injectable calls made, in order
    bool open = false, dead = false, banner = false, levelDone = false, infoShown = false;
    bool profileOpen = false;
    uint32_t ordinary = 0, peaks = 0;
    size_t fileReports = 0, stderrReports = 0;
    std::deque<std::pair<uint32_t, uint32_t>> clock{kDurations.begin(), kDurations.end()};
    std::string out;

    TEEC_Result tee(TeeSimCall kind, uint32_t command = 0, bool nullName = false) {
        calls.push_back({kind, command, nullName});
        if (kind == TEE_SIM_INVOKE_COMMAND && dead) {
            return TEEC_ERROR_TARGET_DEAD; // only ever swept without an injected failure
        }
        if (calls.size() == failAt) {
            return kOverRealClient && kind == TEE_SIM_INITIALIZE_CONTEXT ? TEEC_ERROR_ITEM_NOT_FOUND : code;
        }
        // An upstream client knows no device by name.
        const bool named = kind == TEE_SIM_INITIALIZE_CONTEXT && !nullName;
        return named && mode == TEE_SIM_CLIENT_UPSTREAM ? TEEC_ERROR_ITEM_NOT_FOUND : TEEC_SUCCESS;
    }
    // The device by name, then once the default TEE if the name is unknown.
    TEEC_Result initializeContext() {
        const TEEC_Result r = tee(TEE_SIM_INITIALIZE_CONTEXT);
        return r == TEEC_ERROR_ITEM_NOT_FOUND ? tee(TEE_SIM_INITIALIZE_CONTEXT, 0, true) : r;
    }
    bool initialize() {
        if (!banner) {
            out += vt::Banner();
        }
        banner = true;
        if (open) {
            return true;
        }
        if (initializeContext() != TEEC_SUCCESS || tee(TEE_SIM_OPEN_SESSION) != TEEC_SUCCESS) {
            return false;
        }
        open = true;
        return true;
    }
    void finalize() {
        if (open) {
            out += vt::kFreeContext;
        }
        open = dead = false;
    }
    bool choose() { return open || initialize(); }

    int info() {
        if (open) {
            return 1;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!choose()) {
                out += vt::kSetInfoSelectFailed;
                return 0;
            }
            const TEEC_Result r = tee(TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_SVP_INFO);
            if (r == TEEC_SUCCESS) {
                if (!infoShown) {
                    out += vt::SvpInfoLine(1, 2, 3);
                }
                infoShown = true;
                return 1;
            }
            out += vt::SetInfoCommandFailed(r);
            finalize();
        }
        return 0;
    }
    void configureLevel() {
        out += vt::LevelBanner(level);
        if (!choose()) {
            out += vt::kDecryptSelectFailed;
            return;
        }
        const TEEC_Result r = tee(TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_LOG_LEVEL);
        if (r == TEEC_SUCCESS) {
            levelDone = true;
            return;
        }
        out += vt::CommandFailed(r);
        finalize();
    }
    uint32_t decrypt() {
        if (!levelDone) {
            configureLevel();
        }
        if (!choose()) {
            out += vt::kDecryptSelectFailed;
            return 0;
        }
        std::pair<uint32_t, uint32_t> sample{0, 0};
        if (level != 0) { // taken whatever the command's result
            sample = clock.front();
            clock.pop_front();
        }
        const TEEC_Result r = tee(TEE_SIM_INVOKE_COMMAND, TA_CMD_DECRYPT_ADD_CODEC_PATTERN);
        if (r != TEEC_SUCCESS) {
            out += vt::DecryptCommandFailed(r);
            finalize();
            return 0;
        }
        if (level != 0) {
            if (level == 2 && !profileOpen) {
                profileOpen = true; // created empty
                fileReports = 0;
            }
            ++(sample.second - sample.first <= 30 ? ordinary : peaks);
            if (ordinary != 0 && peaks != 0) {
                ++(level == 2 ? fileReports : stderrReports);
            }
        }
        return kLength;
    }
    int lock() {
        profileOpen = false;
        out += vt::kLockLine;
        return 0;
    }
    int unlock() {
        profileOpen = false;
        if (!choose()) {
            out += vt::kUnlockSelectFailed;
            finalize();
            return 1;
        }
        out += vt::kUnlockLine;
        const TEEC_Result r = tee(TEE_SIM_INVOKE_COMMAND, TA_CMD_UNLOCK_AV_BUFFER);
        if (r != TEEC_SUCCESS) {
            out += vt::CommandFailed(r);
        }
        finalize();
        return r == TEEC_SUCCESS ? 0 : 1;
    }
    int unlockEx() {
        if (!initialize()) {
            out += vt::kOpteeInitFailed;
            return 1;
        }
        const TEEC_Result r = tee(TEE_SIM_INVOKE_COMMAND, TA_CMD_UNLOCK_AV_BUFFER);
        finalize();
        if (r != TEEC_SUCCESS) {
            out += vt::UnlockExCommandFailed(r);
            return 1;
        }
        return 0;
    }
    int64_t run(Op op) {
        switch (op) {
        case Op::Info:
            return info();
        case Op::Decrypt:
            return decrypt();
        case Op::Lock:
            return lock();
        case Op::Unlock:
            return unlock();
        case Op::UnlockEx:
            return unlockEx();
        }
        return -1;
    }
};

// The same operation on the library.
int64_t runLibrary(Op op, const TeePassInfo &pass, const SvpHandle &handle) {
    switch (op) {
    case Op::Info:
        return SetOpTeeSVPInfo(kPipeline, kStream, kXc);
    case Op::Decrypt:
        return DecryptAddCodecPattern(&pass);
    case Op::Lock:
        return LockAVBuffer();
    case Op::Unlock:
        return UnLockAVBuffer();
    case Op::UnlockEx:
        return UnLockAVBufferEx(&handle, VARNOK_SVP_HANDLE_SIZE);
    }
    return -1;
}

std::vector<Call> libraryCalls() {
    std::vector<Call> calls;
    for (size_t i = 0; i < tee_sim_transcript_size(); ++i) {
        const TeeSimRecord *r = tee_sim_transcript(i);
        if (r->call == TEE_SIM_INITIALIZE_CONTEXT || r->call == TEE_SIM_OPEN_SESSION ||
            r->call == TEE_SIM_INVOKE_COMMAND) {
            calls.push_back({r->call, r->command, r->name_null != 0});
        }
    }
    return calls;
}

// Arms the fault the model describes, plays the stream on the library and
// the model side by side, and compares them after every operation up to
// the first that differs: what follows a difference says no more.
void playStream(Model m) {
    tee_sim_set_client_mode(m.mode);
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    vt::WriteFile(vt::kLevelFile, "debug_log_level=" + std::to_string(m.level) + "\n");
    vt::ScriptDurations(kDurations);
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    const TeePassInfo pass = vt::Pass(b, 7, kLength);
    SvpHandle handle;
    memset(&handle, 0, sizeof handle);
    handle.taUuid = TA_SVP_UUID;
    const int baseline = vt::OpenDescriptors();

    if (m.failAt != 0) {
        // The failing call is the n-th of its kind (and command) in the stream.
        Model clean{m.level, m.mode};
        for (Op op : kOps) {
            clean.run(op);
        }
        const Call target = clean.calls[m.failAt - 1];
        uint32_t nth = 0;
        for (size_t i = 0; i < m.failAt; ++i) {
            nth += clean.calls[i].sameTarget(target) ? 1u : 0u;
        }
        ASSERT_EQ(tee_sim_fail(target.kind, target.command, nth, m.code), 0);
    }
    for (size_t i = 0; i < sizeof kOps / sizeof kOps[0] && !::testing::Test::HasFailure(); ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        if (i == m.panicBefore) {
            tee_sim_panic();
            m.dead = m.open;
        }
        EXPECT_EQ(runLibrary(kOps[i], pass, handle), m.run(kOps[i]));
        EXPECT_TEXT(vt::TakeStdout(), m.out);
        m.out.clear();
        EXPECT_EQ(tee_sim_open_sessions(), m.open ? 1u : 0u);
        EXPECT_EQ(tee_sim_open_contexts(), m.open ? 1u : 0u);
        // A real client holds descriptors of its own while a context is
        // open (the device, shared memory): counted only when none is.
        if (!kOverRealClient || !m.open) {
            EXPECT_EQ(vt::OpenDescriptors(), baseline + (m.profileOpen ? 1 : 0));
        }
    }
    if (::testing::Test::HasFailure()) {
        return;
    }
    EXPECT_TRUE(libraryCalls() == m.calls) << vt::TakeTranscript();
    const TeeSimBalance bal = vt::Balance();
    EXPECT_EQ(bal.misuses, 0u);
    EXPECT_EQ(bal.contexts_opened, bal.contexts_closed);
    EXPECT_EQ(bal.sessions_opened, bal.sessions_closed);
    EXPECT_EQ(vt::ReportsIn(vt::ReadFile(vt::kProfileFile)), m.fileReports);
    EXPECT_EQ(vt::ReportsIn(vt::TakeStderr()), m.stderrReports);
}

size_t streamCalls(TeeSimClientMode mode) {
    Model clean{0, mode};
    for (Op op : kOps) {
        clean.run(op);
    }
    return clean.calls.size();
}

// The positions of one case, each run in a fresh child: one fault in the
// library (or in the model) shows at every position that reaches it, so
// only the first failing position is reported, with its differences, and
// the others are counted.
class Sweep {
  public:
    void add(const std::string &position, const vt::Outcome &outcome) {
        ++positions_;
        if (outcome.Passed()) {
            return;
        }
        if (failed_++ == 0) {
            first_ = position;
            outcome_ = outcome;
        }
    }
    void report() const {
        if (failed_ == 0) {
            return;
        }
        vt::Report(outcome_, std::to_string(failed_) + " of " + std::to_string(positions_) +
                                 " positions fail; the first, " + first_ + ":\n");
    }

  private:
    size_t positions_ = 0;
    size_t failed_ = 0;
    std::string first_;
    vt::Outcome outcome_{};
};

struct FaultCase {
    TeeSimClientMode mode;
    int32_t level;
    TEEC_Result code;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << modeName(c.mode) << ", level " << c.level << ", " << tee_sim_result_name(c.code);
}

class FaultSweep : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSweep, EveryCallOfTheStreamFailsInTurn) {
    const FaultCase c = GetParam();
    const size_t positions = streamCalls(c.mode);
    // init, open, 259, 265, 258 x3, 258, 254, init, open, 254; upstream
    // clients take two initialisations each time.
    ASSERT_EQ(positions, c.mode == TEE_SIM_CLIENT_UPSTREAM ? 14u : 12u);
    Sweep sweep;
    for (size_t at = 1; at <= positions; ++at) {
        Model m{c.level, c.mode};
        m.failAt = at;
        m.code = c.code;
        sweep.add("failing TEE call " + std::to_string(at) + " with " + tee_sim_result_name(c.code),
                  vt::Attempt([&] { playStream(m); }));
    }
    sweep.report();
}

std::vector<FaultCase> faultCases() {
    std::vector<FaultCase> v;
    for (TeeSimClientMode mode : clientModes()) {
        for (int32_t level : kLevels) {
            for (TEEC_Result code : kCodes) {
                v.push_back({mode, level, code});
            }
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(LevelsAndCodes, FaultSweep, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &i) {
                             char name[64];
                             snprintf(name, sizeof name, "%s_Level%d_0x%08x", modeName(i.param.mode),
                                      i.param.level, i.param.code);
                             return std::string(name);
                         });

struct PanicCase {
    TeeSimClientMode mode;
    int32_t level;
};

void PrintTo(const PanicCase &c, std::ostream *os) { *os << modeName(c.mode) << ", level " << c.level; }

class PanicSweep : public ::testing::TestWithParam<PanicCase> {};

// The trusted application dies between two calls: the next command on the
// open session answers TEEC_ERROR_TARGET_DEAD, and the call after it opens
// a new session that works.
TEST_P(PanicSweep, BeforeEveryOperation) {
    const PanicCase c = GetParam();
    Sweep sweep;
    for (size_t before = 0; before < sizeof kOps / sizeof kOps[0]; ++before) {
        Model m{c.level, c.mode};
        m.panicBefore = before;
        sweep.add("panic before operation " + std::to_string(before), vt::Attempt([&] { playStream(m); }));
    }
    sweep.report();
}

std::vector<PanicCase> panicCases() {
    std::vector<PanicCase> v;
    for (TeeSimClientMode mode : clientModes()) {
        for (int32_t level : kLevels) {
            v.push_back({mode, level});
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Levels, PanicSweep, ::testing::ValuesIn(panicCases()),
                         [](const ::testing::TestParamInfo<PanicCase> &i) {
                             return std::string(modeName(i.param.mode)) + "_Level" +
                                    std::to_string(i.param.level);
                         });

} // namespace
