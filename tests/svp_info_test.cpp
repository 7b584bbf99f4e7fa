// SPDX-License-Identifier: BSD-2-Clause
// Stream information: sent only by the call that opens the session, with
// up to three attempts.
#include <gtest/gtest.h>

#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace {

using vt::Banner;
using vt::CloseLines;
using vt::OpenLines;
using vt::TakeStdout;
using vt::TakeTranscript;

TEST(SetOpTeeSVPInfo, OpensSendsAndKeepsTheSession) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        // The largest 32-bit value shows that identifiers are handled as unsigned: taken as
        // signed, it would print as -1.
        EXPECT_EQ(SetOpTeeSVPInfo(7, 8, 4294967295u), 1);
        EXPECT_TEXT(TakeStdout(), Banner() + vt::SvpInfoLine(7, 8, 4294967295));
        EXPECT_TEXT(TakeTranscript(), OpenLines() + vt::StreamInfo259Line(7, 8, 4294967295u));
        // Unlike UnLockAVBuffer, a successful call leaves the session open for the requests that
        // follow.
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
        SvpTaSimState ta;
        svp_ta_sim_state(&ta);
        EXPECT_EQ(ta.pipeline_id, 7u);
        EXPECT_EQ(ta.stream_id, 8u);
        EXPECT_EQ(ta.xc_id, 4294967295u);
    });
}

TEST(SetOpTeeSVPInfo, DropsTheIdentifiersWhileASessionIsOpen) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        ASSERT_EQ(SetOpTeeSVPInfo(1, 2, 3), 1);
        // Taken and thrown away, so that the checks below see the second call alone.
        TakeStdout();
        TakeTranscript();
        // Still reports success, though the empty transcript below shows that 4, 5 and 6 are not
        // sent.
        EXPECT_EQ(SetOpTeeSVPInfo(4, 5, 6), 1);
        EXPECT_TEXT(TakeStdout(), "");
        EXPECT_TEXT(TakeTranscript(), "");
    });
}

TEST(SetOpTeeSVPInfo, InformationLineOnlyOnTheFirstSuccessOfTheProcess) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        ASSERT_EQ(SetOpTeeSVPInfo(1, 2, 3), 1);
        // Closes the session; without this the next call would find it open and send nothing.
        ASSERT_EQ(UnLockAVBuffer(), 0);
        TakeStdout();
        TakeTranscript();
        EXPECT_EQ(SetOpTeeSVPInfo(4, 5, 6), 1);
        EXPECT_TEXT(TakeStdout(), "");
        EXPECT_TEXT(TakeTranscript(), OpenLines() + vt::StreamInfo259Line(4, 5, 6));
    });
}

// The call of the cases below: the stream information 1, 2, 3.
int sendInfo() { return SetOpTeeSVPInfo(1, 2, 3); }

// The TEE calls of a selection up to the open of the default trusted
// application, whose refusal follows.
const std::string kSelectRefused = "init opteearmtz00 = TEEC_SUCCESS\n"
                                   "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
                                   "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = ";

TEST(SetOpTeeSVPInfo, FirstSendFailsSecondSucceeds) {
    vt::ExpectCall(sendInfo, {{{TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_SVP_INFO, 1, TEEC_ERROR_BUSY}},
                              1,
                              Banner() + vt::SetInfoCommandFailed(0xffff000du) + vt::kFreeContext +
                                  vt::SvpInfoLine(1, 2, 3),
                              OpenLines() + vt::StreamInfo259Line(1, 2, 3, "TEEC_ERROR_BUSY") + CloseLines() +
                                  OpenLines() + vt::StreamInfo259Line(1, 2, 3),
                              1,
                              1});
}

TEST(SetOpTeeSVPInfo, ThreeFailedSendsAndNoFourth) {
    const std::string attempt = vt::SetInfoCommandFailed(0xffff0000u) + vt::kFreeContext;
    const std::string sent =
        OpenLines() + vt::StreamInfo259Line(1, 2, 3, "TEEC_ERROR_GENERIC") + CloseLines();
    vt::ExpectCall(sendInfo, {{{TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_SVP_INFO, 0, TEEC_ERROR_GENERIC}},
                              0,
                              Banner() + attempt + attempt + attempt,
                              sent + sent + sent,
                              0,
                              0});
}

TEST(SetOpTeeSVPInfo, RereadsTheUuidFileOnEachAttempt) {
    const std::string missing = vt::UuidFileMissing();
    vt::ExpectCall(sendInfo, {{{TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_SVP_INFO, 1, TEEC_ERROR_GENERIC}},
                              1,
                              missing + Banner() + vt::SetInfoCommandFailed(0xffff0000u) + vt::kFreeContext +
                                  missing + vt::SvpInfoLine(1, 2, 3),
                              OpenLines() + vt::StreamInfo259Line(1, 2, 3, "TEEC_ERROR_GENERIC") +
                                  CloseLines() + OpenLines() + vt::StreamInfo259Line(1, 2, 3),
                              1,
                              1,
                              nullptr});
}

TEST(SetOpTeeSVPInfo, SelectionFailsAtOnce) {
    vt::ExpectCall(sendInfo,
                   {{{TEE_SIM_OPEN_SESSION, 0, 0, TEEC_ERROR_COMMUNICATION}},
                    0,
                    Banner() + vt::kSetInfoSelectFailed,
                    vt::KernelView(kSelectRefused + "TEEC_ERROR_COMMUNICATION\nrelease\nfinalize\n"),
                    0,
                    0});
}

TEST(SetOpTeeSVPInfo, SecondAttemptCannotSelect) {
    vt::ExpectCall(
        sendInfo,
        {{{TEE_SIM_INVOKE_COMMAND, TA_CMD_SET_SVP_INFO, 1, TEEC_ERROR_GENERIC},
          {TEE_SIM_OPEN_SESSION, 0, 2, TEEC_ERROR_ITEM_NOT_FOUND}},
         0,
         Banner() + vt::SetInfoCommandFailed(0xffff0000u) + vt::kFreeContext + vt::kSetInfoSelectFailed,
         OpenLines() + vt::StreamInfo259Line(1, 2, 3, "TEEC_ERROR_GENERIC") + CloseLines() +
             vt::KernelView(kSelectRefused + "TEEC_ERROR_ITEM_NOT_FOUND\nrelease\nfinalize\n"),
         0,
         0});
}

} // namespace
