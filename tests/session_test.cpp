// SPDX-License-Identifier: BSD-2-Clause
// Choosing the trusted application and opening the one session: the UUID
// file, the banner, and the failures of opening. Driven through
// UnLockAVBuffer, the simplest call that opens a session.
#include <errno.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "file_contents.h"
#include "harness.h"
#include "tee_sim.h"
#include "varnok_build_id.h"

namespace {

using vt::Banner;
using vt::CloseLines;
using vt::OpenLines;
using vt::TakeStdout;
using vt::TakeTranscript;

const std::string kUnlocked = vt::kUnlocked;
// What a successful UnLockAVBuffer adds to the transcript after the opening lines: command 254,
// then the closing of the session. The call leaves nothing open, so a second call has to open
// again, and several tests below rely on that.
const std::string kUnlockTranscriptTail = vt::Unlock254Line() + vt::CloseLines();
// There is no banner in this text: a refused UUID line ends the call before the banner is printed.
// A failure while opening the context or the session prints the banner first and then the same
// vt::kUnlockSelectFailed.
const std::string kRejected = vt::kUuidRejected + vt::kUnlockSelectFailed;

// The node list must hold no more than the eight bytes of clockSeqAndNode, because the loop does
// not check. A shorter list would leave the remaining bytes zero, from the empty braces in the
// initialiser.
TEEC_UUID uuidOf(uint32_t low, uint16_t mid, uint16_t hi, std::initializer_list<uint8_t> node) {
    TEEC_UUID u{low, mid, hi, {}};
    size_t i = 0;
    for (uint8_t b : node) {
        u.clockSeqAndNode[i++] = b;
    }
    return u;
}

struct UuidCase {
    const char *name;
    const char *content; // nullptr: no file
    // Needed where the content holds a zero byte, at which strlen would stop. An empty content
    // gives size 0 and so goes through strlen, which yields 0 as well.
    size_t length;       // bytes of content to write (0: strlen)
    bool accepted;
    TEEC_UUID expected; // the UUID opened when accepted
};

// These four constants have to stay above kUuidCases, which copies them by value. Objects of one
// source file are initialised in the order they are written, and uuidOf runs at start-up, so a
// table placed earlier could copy zeros.
const TEEC_UUID kDefault = TA_SVP_UUID;
const TEEC_UUID kOther = uuidOf(0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
const TEEC_UUID kAllF = uuidOf(0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
const TEEC_UUID kUpper = uuidOf(0xabcdef01, 0x2345, 0x6789, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89});

// An accepted line starts with 35 characters: 8 hex digits, a separator, 4 digits, a separator, 4
// digits, a separator and 16 digits. The separators sit at offsets 8, 13 and 18 and may be any
// character tried here, even the digit 0, except a newline, which ends the line. The familiar
// dashed form fails because its fourth dash falls at offset 23, where a digit is due.
// ZeroByteInLine puts its zero byte at that same offset; its length of 36 counts 23 characters,
// the zero and 12 more, leaving out the final newline.
const UuidCase kUuidCases[] = {
    {"DefaultWritten", "79f0049a-4098-8642-ab92e65be0885f95\n", 0, true, kDefault},
    {"AnotherUuid", "12345678-9abc-def0-0123456789abcdef\n", 0, true, kOther},
    {"NoNewlineAtEnd", "12345678-9abc-def0-0123456789abcdef", 0, true, kOther},
    {"UpperCaseDigits", "ABCDEF01-2345-6789-ABCDEF0123456789\n", 0, true, kUpper},
    {"AnySeparators", "12345678x9abc0def0Z0123456789abcdef\n", 0, true, kOther},
    {"AllDigitsF", "ffffffff-ffff-ffff-ffffffffffffffff\n", 0, true, kAllF},
    {"LongerLineOnlyFirst35Read", "12345678-9abc-def0-0123456789abcdefXXXX garbage\nsecond line\n", 0, true,
     kOther},
    {"FamiliarDashedForm", "79f0049a-4098-8642-ab92-e65be0885f95\n", 0, false, {}},
    {"ShortLine", "79f0049a-4098-8642-ab92e65be0885f9\n", 0, false, {}},
    {"NewlineAtSeparator", "79f0049a\n4098-8642-ab92e65be0885f95\n", 0, false, {}},
    {"BadDigitInTimeLow", "79f0049g-4098-8642-ab92e65be0885f95\n", 0, false, {}},
    {"BadDigitInLastByte", "79f0049a-4098-8642-ab92e65be0885f9x\n", 0, false, {}},
    {"ZeroByteInLine", "79f0049a-4098-8642-ab92\0e65be0885f95\n", 36, false, {}},
    {"UuidOnSecondLineOnly", "\n79f0049a-4098-8642-ab92e65be0885f95\n", 0, false, {}},
};

// The lines above, then the hostile contents (file_contents.h), of which
// those that are accepted name the default trusted application.
std::vector<UuidCase> uuidCases() {
    std::vector<UuidCase> cases(std::begin(kUuidCases), std::end(kUuidCases));
    // The loop variable has to be a reference. Each case stores the pointer from
    // u.content.c_str(), which must point into the table itself; with a copy it would dangle once
    // the iteration ended.
    for (const vt::UuidContent &u : vt::kUuidContents) {
        cases.push_back(
            {u.name, u.content.c_str(), u.content.size(), u.accepted, u.accepted ? kDefault : TEEC_UUID{}});
    }
    return cases;
}

class UuidFile : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidFile, SelectsOrRejects) {
    const UuidCase c = GetParam();
    vt::Fresh([&] {
        // This adds to the default trusted application and does not replace it: UuidFileRereading
        // installs kOther and still opens the default. In a rejected case a fallback to the
        // default would therefore succeed and show up in the result and the transcript.
        tee_sim_install_ta(&c.expected);
        // The pointer and length are given together so that bytes after an embedded zero reach the
        // file. Built from the pointer alone, the string would end at the zero and ZeroByteInLine
        // would test just a short line.
        vt::WriteFile(vt::kUuidFile, std::string(c.content, c.length != 0 ? c.length : strlen(c.content)));
        const int rc = UnLockAVBuffer();
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_TEXT(TakeStdout(), Banner() + kUnlocked);
            EXPECT_TEXT(TakeTranscript(),
                        OpenLines(vt::UuidText(c.expected).c_str()) + kUnlockTranscriptTail);
        } else {
            // No session and no fallback to the default UUID.
            EXPECT_EQ(rc, 1);
            EXPECT_TEXT(TakeStdout(), kRejected);
            // An empty transcript means that not even a context was initialised, so the line is
            // judged before the first call to the client.
            EXPECT_TEXT(TakeTranscript(), "");
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Lines, UuidFile, ::testing::ValuesIn(uuidCases()), vt::CaseName());

// A missing file is treated differently from a bad one: the default UUID is used and the call
// succeeds, with the notice about the file printed ahead of the banner.
TEST(UuidFileMissing, UsesTheDefaultAndSaysSo) {
    vt::Fresh([] {
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), vt::UuidFileMissing() + Banner() + kUnlocked);
        EXPECT_TEXT(TakeTranscript(), OpenLines() + kUnlockTranscriptTail);
    });
}

// The first call finds no file and opens the default; the file written afterwards takes effect in
// the second call, with no restart in between. This works because the first call closed its
// session, so the second must choose a UUID again.
TEST(UuidFileRereading, IsReadAgainWheneverASessionMustOpen) {
    vt::Fresh([] {
        tee_sim_install_ta(&kOther);
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeTranscript(), OpenLines() + kUnlockTranscriptTail);
        vt::WriteFile(vt::kUuidFile, "12345678-9abc-def0-0123456789abcdef\n");
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeTranscript(),
                    OpenLines("12345678-9abc-def0-0123456789abcdef") + kUnlockTranscriptTail);
    });
}

TEST(Banner, PrintedOnceEvenWhenTheFirstOpenFails) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, "79f0049a-4098-8642-ab92e65be0885f95\n");
        // The failure hits the first initialisation alone. Its result is not ITEM_NOT_FOUND, so
        // the library does not go on to try NULL, and the call fails after printing the banner.
        // The two calls that follow open sessions of their own and must not print it again.
        tee_sim_fail(TEE_SIM_INITIALIZE_CONTEXT, 0, 1, TEEC_ERROR_COMMUNICATION);
        EXPECT_EQ(UnLockAVBuffer(), 1);
        EXPECT_TEXT(TakeStdout(), Banner() + vt::kUnlockSelectFailed);
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), kUnlocked);
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), kUnlocked);
    });
}

TEST(Banner, NamesVersionBuildAndCommit) {
    // The expected text is built from the same build settings; check its
    // shape so a wrong setting cannot hide behind itself.
    const std::string b = Banner();
    // The day may be padded with a space, as in " 7", and the text ends with a newline followed by
    // one more space. The pattern takes a commit of any number of hex digits, so its length of 40
    // is checked separately below.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        b, "\\[version\\] VARNOK VARNOK-01\\.00\\.20180622 [A-Z][a-z][a-z] [ 1-3][0-9] [0-9]+ "
           "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] git commit [0-9a-f]+ \n "))
        << b;
    EXPECT_EQ(std::string(varnok::kGitCommit).size(), 40u);
}

// Opening the session on either kind of client, call by call. The library
// names the device first; an upstream client refuses any name but NULL and
// "optee-tz" with ITEM_NOT_FOUND, and the library then asks once for the
// default TEE (NULL). Any other failure of an initialisation is final.
struct Opening {
    const char *name;
    TeeSimClientMode mode;
    TeeSimCall failCall; // 0: nothing injected
    // Calls that the client refuses by itself count too. In upstream mode the named device is
    // refused as call 1, so a failure meant for the NULL attempt has to use 2.
    uint32_t failNth;    // which call of that kind fails
    TEEC_Result failResult;
    bool opens;
    const char *transcript; // of the first UnLockAVBuffer
};

constexpr TeeSimClientMode kFirstGen = TEE_SIM_CLIENT_FIRST_GENERATION;
constexpr TeeSimClientMode kUpstream = TEE_SIM_CLIENT_UPSTREAM;
constexpr TeeSimCall kNoFailure = static_cast<TeeSimCall>(0);

// Macros are used so that the pieces join as adjacent string literals and each transcript stays a
// plain const char pointer.
#define VT_OPEN_OK                                                                                           \
    "alloc 720 flags=0x2 = TEEC_SUCCESS\n"                                                                   \
    "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n"
#define VT_UNLOCK_TAIL "invoke 254 types=0x0 = TEEC_SUCCESS\nclose\nrelease\nfinalize\n"

// The second attempt depends on the result of the initialisation and not on the kind of client: a
// first-generation client answering ITEM_NOT_FOUND gets it too. The same result from opening the
// session starts no second attempt. When the session is refused the transcript has release and
// finalize but no close, since there is no session to close, while the block and the context made
// before it must still be given back, the block first.
const Opening kOpenings[] = {
    {"FirstGenerationOpensByName", kFirstGen, kNoFailure, 0, 0, true,
     "init opteearmtz00 = TEEC_SUCCESS\n" VT_OPEN_OK VT_UNLOCK_TAIL},
    {"UpstreamFallsBackToTheDefaultTee", kUpstream, kNoFailure, 0, 0, true,
     "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_SUCCESS\n" VT_OPEN_OK VT_UNLOCK_TAIL},
    {"FirstGenerationWithoutTheDeviceFallsBack", kFirstGen, TEE_SIM_INITIALIZE_CONTEXT, 1,
     TEEC_ERROR_ITEM_NOT_FOUND, true,
     "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_SUCCESS\n" VT_OPEN_OK VT_UNLOCK_TAIL},
    {"ContextFails", kFirstGen, TEE_SIM_INITIALIZE_CONTEXT, 1, TEEC_ERROR_GENERIC, false,
     "init opteearmtz00 = TEEC_ERROR_GENERIC\n"},
    {"ContextUnreachable", kFirstGen, TEE_SIM_INITIALIZE_CONTEXT, 1, TEEC_ERROR_COMMUNICATION, false,
     "init opteearmtz00 = TEEC_ERROR_COMMUNICATION\n"},
    {"UpstreamOtherFailureIsFinal", kUpstream, TEE_SIM_INITIALIZE_CONTEXT, 1, TEEC_ERROR_GENERIC, false,
     "init opteearmtz00 = TEEC_ERROR_GENERIC\n"},
    {"UpstreamDefaultTeeUnreachable", kUpstream, TEE_SIM_INITIALIZE_CONTEXT, 2, TEEC_ERROR_COMMUNICATION,
     false, "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_ERROR_COMMUNICATION\n"},
    {"UpstreamDefaultTeeMissingToo", kUpstream, TEE_SIM_INITIALIZE_CONTEXT, 2, TEEC_ERROR_ITEM_NOT_FOUND,
     false, "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_ERROR_ITEM_NOT_FOUND\n"},
    {"SessionRefused", kFirstGen, TEE_SIM_OPEN_SESSION, 1, TEEC_ERROR_ACCESS_DENIED, false,
     "init opteearmtz00 = TEEC_SUCCESS\n"
     "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_ERROR_ACCESS_DENIED\n"
     "release\nfinalize\n"},
    {"UpstreamSessionRefused", kUpstream, TEE_SIM_OPEN_SESSION, 1, TEEC_ERROR_ACCESS_DENIED, false,
     "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_SUCCESS\n"
     "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_ERROR_ACCESS_DENIED\n"
     "release\nfinalize\n"},
    {"TrustedApplicationMissing", kFirstGen, TEE_SIM_OPEN_SESSION, 1, TEEC_ERROR_ITEM_NOT_FOUND, false,
     "init opteearmtz00 = TEEC_SUCCESS\n"
     "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_ERROR_ITEM_NOT_FOUND\n"
     "release\nfinalize\n"},
    {"UpstreamTrustedApplicationMissing", kUpstream, TEE_SIM_OPEN_SESSION, 1, TEEC_ERROR_ITEM_NOT_FOUND,
     false,
     "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_SUCCESS\n"
     "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_ERROR_ITEM_NOT_FOUND\n"
     "release\nfinalize\n"},
};

#undef VT_OPEN_OK
#undef VT_UNLOCK_TAIL

class SessionOpening : public ::testing::TestWithParam<Opening> {};

// A failed opening leaves nothing open, and the next call tries afresh.
TEST_P(SessionOpening, ExactCallsAndTheNextCallRetries) {
    const Opening c = GetParam();
    vt::Fresh([&] {
        tee_sim_set_client_mode(c.mode);
        vt::WriteFile(vt::kUuidFile, "79f0049a-4098-8642-ab92e65be0885f95\n");
        if (c.failCall != kNoFailure) {
            ASSERT_EQ(tee_sim_fail(c.failCall, 0, c.failNth, c.failResult), 0);
        }
        EXPECT_EQ(UnLockAVBuffer(), c.opens ? 0 : 1);
        EXPECT_TEXT(TakeStdout(), Banner() + (c.opens ? kUnlocked : vt::kUnlockSelectFailed));
        EXPECT_TEXT(TakeTranscript(), vt::KernelView(c.transcript));
        // Both counts must be zero whether or not the opening worked, because a successful
        // UnLockAVBuffer closes its own session too.
        EXPECT_EQ(tee_sim_open_contexts(), 0u);
        EXPECT_EQ(tee_sim_open_sessions(), 0u);

        // No injected failure has to be cleared first: each one applies to a single numbered call,
        // which the first UnLockAVBuffer has already used up.
        EXPECT_EQ(UnLockAVBuffer(), 0);
        EXPECT_TEXT(TakeStdout(), kUnlocked);
        EXPECT_TEXT(TakeTranscript(), OpenLines() + kUnlockTranscriptTail);
        const TeeSimBalance b = vt::Balance();
        EXPECT_EQ(b.misuses, 0u);
        EXPECT_EQ(b.contexts_opened, b.contexts_closed);
    });
}

INSTANTIATE_TEST_SUITE_P(Clients, SessionOpening, ::testing::ValuesIn(kOpenings), vt::CaseName());

// The kernel refuses a call's ioctl (tee_sim_fail_errno): over a real
// client the driver stand-in refuses it, over the stand-in client the
// stand-in answers as OP-TEE's client does; the library sees the same
// either way. A refused open of the device is TEEC_ERROR_ITEM_NOT_FOUND
// (the library's second try, NULL, is refused too); a refused command is a
// result by errno, origin COMMS.
struct Refusal {
    const char *name;
    TeeSimCall call;
    int error;
    // For the device, both errno values tried give ITEM_NOT_FOUND. For a session or a command,
    // EINVAL gives BAD_PARAMETERS, ENOMEM gives OUT_OF_MEMORY, and the others tried here, EIO and
    // EFAULT, give GENERIC.
    TEEC_Result result; // what the library is answered
};

const Refusal kRefusals[] = {
    {"NoDriver", TEE_SIM_INITIALIZE_CONTEXT, ENOENT, TEEC_ERROR_ITEM_NOT_FOUND},
    {"NodeNotThisUsers", TEE_SIM_INITIALIZE_CONTEXT, EACCES, TEEC_ERROR_ITEM_NOT_FOUND},
    {"SessionArgumentInvalid", TEE_SIM_OPEN_SESSION, EINVAL, TEEC_ERROR_BAD_PARAMETERS},
    {"SessionOutOfMemory", TEE_SIM_OPEN_SESSION, ENOMEM, TEEC_ERROR_OUT_OF_MEMORY},
    {"SessionIoError", TEE_SIM_OPEN_SESSION, EIO, TEEC_ERROR_GENERIC},
    {"CommandArgumentInvalid", TEE_SIM_INVOKE_COMMAND, EINVAL, TEEC_ERROR_BAD_PARAMETERS},
    {"CommandOutOfMemory", TEE_SIM_INVOKE_COMMAND, ENOMEM, TEEC_ERROR_OUT_OF_MEMORY},
    {"CommandFault", TEE_SIM_INVOKE_COMMAND, EFAULT, TEEC_ERROR_GENERIC},
};

class RefusedIoctl : public ::testing::TestWithParam<Refusal> {};

// Standard output without the one line a real client prints for a refused
// ioctl ("ERR [pid] TEEC:TEEC_OpenSession:643: TEE_IOC_OPEN_SESSION
// failed"); the stand-in client prints none.
std::string withoutClientError(const std::string &out, const char *function, const char *ioctl) {
    if (!vt::kOverRealClient) {
        return out;
    }
    // The line is matched by its two ends, leaving out the source line number between them, so the
    // test does not depend on where in the client the message is printed.
    const std::string head = "ERR [" + std::to_string(getpid()) + "] TEEC:" + function + ":";
    const std::string tail = std::string(": ") + ioctl + " failed\n";
    const size_t at = out.find(head);
    // If the head is absent, end becomes npos as well, so the single check below covers both a
    // missing head and a missing tail.
    const size_t end = at == std::string::npos ? at : out.find(tail, at);
    // EXPECT is used because the ASSERT macros return without a value and cannot compile in a
    // function returning a string. The explicit return below then hands back the unchanged output
    // for the caller's comparison to show.
    EXPECT_NE(end, std::string::npos) << "no line \"" << head << "NNN" << tail << "\" in " << out;
    if (end == std::string::npos) {
        return out;
    }
    return out.substr(0, at) + out.substr(end + tail.size());
}

TEST_P(RefusedIoctl, IsWhatOpteesClientMakesOfIt) {
    const Refusal c = GetParam();
    vt::Fresh([&c] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        // For a command the count is 1, which refuses the first command 254. For the other calls
        // it is 0, under which both initialisations of one UnLockAVBuffer are refused, as the
        // transcript expected below shows.
        ASSERT_EQ(tee_sim_fail_errno(c.call, TA_CMD_UNLOCK_AV_BUFFER,
                                     c.call == TEE_SIM_INVOKE_COMMAND ? 1 : 0, c.error),
                  0);
        EXPECT_EQ(UnLockAVBuffer(), 1);
        const std::string name = tee_sim_result_name(c.result);
        switch (c.call) {
        case TEE_SIM_INITIALIZE_CONTEXT:
            EXPECT_TEXT(TakeStdout(), Banner() + vt::kUnlockSelectFailed);
            EXPECT_TEXT(TakeTranscript(),
                        vt::KernelView("init opteearmtz00 = " + name + "\ninit NULL = " + name + "\n"));
            break;
        case TEE_SIM_OPEN_SESSION: {
            EXPECT_TEXT(withoutClientError(TakeStdout(), "TEEC_OpenSession", "TEE_IOC_OPEN_SESSION"),
                        Banner() + vt::kUnlockSelectFailed);
            // The records are read directly because the test needs the origin as well as the
            // result. The loop keeps the last opening found, and the ASSERT guards the pointer
            // before it is used.
            const TeeSimRecord *open = nullptr;
            for (size_t i = 0; i < tee_sim_transcript_size(); ++i) {
                if (tee_sim_transcript(i)->call == TEE_SIM_OPEN_SESSION) {
                    open = tee_sim_transcript(i);
                }
            }
            ASSERT_NE(open, nullptr);
            EXPECT_EQ(open->result, c.result);
            EXPECT_EQ(open->origin, static_cast<uint32_t>(TEEC_ORIGIN_COMMS));
            break;
        }
        default:
            EXPECT_TEXT(withoutClientError(TakeStdout(), "TEEC_InvokeCommand", "TEE_IOC_INVOKE"),
                        Banner() + vt::kUnlockLine + vt::CommandFailed(c.result) + vt::kFreeContext);
            // Here the session did open, so the full opening lines come first. The refused command
            // then makes the library close the session and release everything, just as after a
            // successful unlock.
            EXPECT_TEXT(TakeTranscript(), OpenLines() + vt::Unlock254Line(name.c_str()) + CloseLines());
            break;
        }
        EXPECT_EQ(tee_sim_open_sessions(), 0u);
        EXPECT_EQ(tee_sim_open_contexts(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedIoctl, ::testing::ValuesIn(kRefusals), vt::CaseName());

} // namespace
