// SPDX-License-Identifier: BSD-2-Clause
// Locking and unlocking the AV buffer.
#include <gtest/gtest.h>

#include <string.h>

#include "harness.h"
#include "tee_sim.h"

namespace {

using vt::Banner;
using vt::CloseLines;
using vt::OpenLines;
using vt::TakeStdout;
using vt::TakeTranscript;

// Pins down what locking and unlocking the AV buffer return, print and send, against a simulated
// TEE. Cases run inside vt::Fresh and first arrange what the library will meet: a UUID file, an
// armed failure, an installed trusted application or an already open session. They then call the
// library and compare the captured console text and the simulator's transcript as whole strings,
// so the order of messages and TEE calls is checked along with their content. Taking either text
// also empties it, which is how openSession hides the opening from the case that uses it.
const std::string kUnlock254 = vt::Unlock254Line();
// A UUID other than the default one. The simulator does not know it until a case installs it, so a
// case can choose between a handle that opens and one that does not.
const TEEC_UUID kOther = {0x0badcafe, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// The same UUID in the transcript's form of 8-4-4-16 digits: the eight trailing bytes run on
// without a dash.
const char kOtherText[] = "0badcafe-1234-5678-0102030405060708";

SvpHandle handleFor(const TEEC_UUID &uuid) {
    SvpHandle h;
    memset(&h, 0xA5, sizeof h); // the caller's bytes around the UUID are not ours to read
    h.taUuid = uuid;
    return h;
}

// An open session, as left behind by the stream information.
void openSession() {
    // Success is 1 here, while the unlock calls return 0 for it. ASSERT_EQ returns from this
    // helper without a value, so the helper has to stay void.
    ASSERT_EQ(SetOpTeeSVPInfo(1, 2, 3), 1);
    TakeStdout();
    TakeTranscript();
}

TEST(LockAVBuffer, PrintsItsLineAndTouchesNoSession) {
    vt::Fresh([] {
        // With the context call set to fail, a lock that tried to reach the TEE would leave a
        // transcript line. Two zero returns and an empty transcript show that it does not try.
        tee_sim_fail(TEE_SIM_INITIALIZE_CONTEXT, 0, 0, TEEC_ERROR_COMMUNICATION);
        EXPECT_EQ(LockAVBuffer(), 0);
        EXPECT_EQ(LockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), vt::kLockLine + vt::kLockLine);
        EXPECT_TEXT(TakeTranscript(), "");
    });
}

TEST(LockAVBuffer, LeavesAnOpenSessionOpen) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        openSession();
        EXPECT_EQ(LockAVBuffer(), 0);
        EXPECT_TEXT(TakeTranscript(), "");
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
    });
}

TEST(UnLockAVBuffer, SendsUnlockAndCloses) {
    vt::ExpectCall(UnLockAVBuffer,
                   {{}, 0, Banner() + vt::kUnlocked, OpenLines() + kUnlock254 + CloseLines(), 0, 0});
}

TEST(UnLockAVBuffer, ClosesASessionOpenedEarlierWithoutReopening) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        openSession();
        EXPECT_EQ(UnLockAVBuffer(), 0);
        // No banner is expected: it came with the opening, and openSession has already taken that
        // text.
        EXPECT_TEXT(TakeStdout(), vt::kUnlocked);
        EXPECT_TEXT(TakeTranscript(), kUnlock254 + CloseLines());
    });
}

TEST(UnLockAVBuffer, FailedCommandClosesAndReportsTheCode) {
    vt::ExpectCall(UnLockAVBuffer,
                   {{{TEE_SIM_INVOKE_COMMAND, TA_CMD_UNLOCK_AV_BUFFER, 1, TEEC_ERROR_BAD_STATE}},
                    1,
                    Banner() + vt::kUnlockLine + vt::CommandFailed(0xffff0007u) + vt::kFreeContext,
                    OpenLines() + vt::Unlock254Line("TEEC_ERROR_BAD_STATE") + CloseLines(),
                    0,
                    0});
}

TEST(UnLockAVBuffer, UnreachableTrustedApplication) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        tee_sim_fail(TEE_SIM_OPEN_SESSION, 0, 0, TEEC_ERROR_TARGET_DEAD);
        EXPECT_EQ(UnLockAVBuffer(), 1);
        EXPECT_EQ(UnLockAVBuffer(), 1);
        // One banner but two failure messages: the second call tries again instead of taking the
        // failed open for a session.
        EXPECT_TEXT(TakeStdout(), Banner() + vt::kUnlockSelectFailed + vt::kUnlockSelectFailed);
        EXPECT_EQ(tee_sim_open_contexts(), 0u);
    });
}

struct BadHandle {
    const char *name;
    bool null;
    uint32_t size;
    std::string message;
};

// Sizes on both sides of the accepted 400, and both extremes. The null rows carry a good and a bad
// size and expect the same message, so the null test must come before the size test.
const BadHandle kBadHandles[] = {
    {"NullSize400", true, 400, vt::kNullHandle},
    {"NullSize0", true, 0, vt::kNullHandle},
    {"Size399", false, 399, vt::HandleSizeInvalid(399)},
    {"Size401", false, 401, vt::HandleSizeInvalid(401)},
    {"Size0", false, 0, vt::HandleSizeInvalid(0)},
    {"SizeMax", false, 0xFFFFFFFFu, vt::HandleSizeInvalid(0xFFFFFFFFu)},
};

class UnLockAVBufferExRejects : public ::testing::TestWithParam<BadHandle> {};

TEST_P(UnLockAVBufferExRejects, WithoutTouchingAClosedSession) {
    const BadHandle c = GetParam();
    vt::Fresh([&] {
        // The UUID is well formed, which leaves the pointer or the size as the reason for the
        // refusal.
        const SvpHandle h = handleFor(kOther);
        EXPECT_EQ(UnLockAVBufferEx(c.null ? nullptr : &h, c.size), 1);
        EXPECT_TEXT(TakeStdout(), c.message);
        EXPECT_TEXT(TakeTranscript(), "");
    });
}

TEST_P(UnLockAVBufferExRejects, WithoutTouchingAnOpenSession) {
    const BadHandle c = GetParam();
    vt::Fresh([&] {
        openSession();
        const SvpHandle h = handleFor(kOther);
        EXPECT_EQ(UnLockAVBufferEx(c.null ? nullptr : &h, c.size), 1);
        EXPECT_TEXT(TakeStdout(), c.message);
        EXPECT_TEXT(TakeTranscript(), "");
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Handles, UnLockAVBufferExRejects, ::testing::ValuesIn(kBadHandles), vt::CaseName());

TEST(UnLockAVBufferEx, OpensTheHandlesTrustedApplicationNotTheFiles) {
    vt::Fresh([] {
        tee_sim_install_ta(&kOther);
        // The file holds no usable UUID, so success can only come from the UUID in the handle.
        vt::WriteFile(vt::kUuidFile, "not a uuid at all\n");
        const SvpHandle h = handleFor(kOther);
        EXPECT_EQ(UnLockAVBufferEx(&h, 400), 0);
        EXPECT_TEXT(TakeStdout(), Banner() + vt::kFreeContext);
        EXPECT_TEXT(TakeTranscript(), OpenLines(kOtherText) + kUnlock254 + CloseLines());
    });
}

TEST(UnLockAVBufferEx, UsesTheOpenSessionWhicheverTrustedApplicationItLeadsTo) {
    vt::Fresh([] {
        openSession(); // the default trusted application
        // This UUID is not installed: had the call opened a session for it, the unlock would have
        // failed.
        const SvpHandle h = handleFor(kOther);
        EXPECT_EQ(UnLockAVBufferEx(&h, 400), 0);
        EXPECT_TEXT(TakeStdout(), vt::kFreeContext);
        EXPECT_TEXT(TakeTranscript(), kUnlock254 + CloseLines());
    });
}

// UnLockAVBufferEx with a handle for the given trusted application.
int unlockFor(const TEEC_UUID &uuid) {
    const SvpHandle h = handleFor(uuid);
    return UnLockAVBufferEx(&h, 400);
}

TEST(UnLockAVBufferEx, UnknownTrustedApplication) {
    vt::ExpectCall(
        [] { return unlockFor(kOther); }, // not installed
        {{},
         1,
         Banner() + vt::kOpteeInitFailed,
         vt::KernelView(std::string("init opteearmtz00 = TEEC_SUCCESS\nalloc 720 flags=0x2 = "
                                    "TEEC_SUCCESS\nopen ") +
                        kOtherText + " login=0 op=none = TEEC_ERROR_ITEM_NOT_FOUND\nrelease\nfinalize\n"),
         0,
         0,
         nullptr});
}

TEST(UnLockAVBufferEx, FailedCommandClosesThenReports) {
    vt::ExpectCall([] { return unlockFor(TA_SVP_UUID); },
                   {{{TEE_SIM_INVOKE_COMMAND, TA_CMD_UNLOCK_AV_BUFFER, 1, TEEC_ERROR_GENERIC}},
                    1,
                    Banner() + vt::kFreeContext + vt::UnlockExCommandFailed(0xffff0000u),
                    OpenLines() + vt::Unlock254Line("TEEC_ERROR_GENERIC") + CloseLines(),
                    0,
                    0,
                    nullptr});
}

} // namespace
