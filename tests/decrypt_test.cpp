// SPDX-License-Identifier: BSD-2-Clause
// The per-buffer decrypt request at debug level 0 (no level file).
#include <gtest/gtest.h>

#include "halvex_sim.h"
#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace {

using vt::Banner;
using vt::CloseLines;
using vt::OpenLines;
using vt::TakeStdout;
using vt::TakeTranscript;

// Room offered, then room used: four records at 36 bytes are 144 of 720.
const char kDefaultAnswer[] = "720->144"; // the simulated TA's own four records

// The size is the length plus the extra bytes, as the trusted application receives it. Pass "720"
// as records when the command fails without writing a size back.
std::string decrypt258(uint32_t taValue, uint32_t length, size_t size, const char *result = "TEEC_SUCCESS",
                       const char *records = kDefaultAnswer) {
    return vt::Decrypt258Line(taValue, length, size, records, result);
}

// Compares all four fields, so a sample that was written even in part is noticed.
bool isZero(const struct timeb &t) {
    return t.time == 0 && t.millitm == 0 && t.timezone == 0 && t.dstflag == 0;
}

TEST(DecryptAddCodecPattern, SendsTheBufferWithItsExtraLengthAndReturnsTheLength) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        // 1000 bytes plus 24 extra: the request must send 1024 and still return 1000.
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 1000, 24);
        const TeePassInfo pass = vt::Pass(b, 0xC0DEu, 1000);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 1000u);
        EXPECT_TEXT(TakeStdout(), Banner());
        EXPECT_TEXT(TakeTranscript(), OpenLines() + decrypt258(0xC0DE, 1000, 1024));
        SvpTaSimState ta;
        svp_ta_sim_state(&ta);
        EXPECT_EQ(ta.decrypt_bytes, 1024u); // every byte was handed over and read
        // The last recorded call is the 258. Its second parameter points at the mapped bytes
        // themselves, so the library makes no copy of its own on the way to the TEE client.
        EXPECT_EQ(tee_sim_transcript(tee_sim_transcript_size() - 1)->buffer[1], b.bytes.data());
    });
}

// The client hands the trusted application a copy: one that decrypts in
// place leaves the media buffer as it was.
TEST(DecryptAddCodecPattern, TheBufferIsHandedOverAsACopy) {
    vt::Fresh([] {
        svp_ta_sim_set_decrypt_in_place(1);
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 1000, 24);
        // A copy taken before the first request, since b.bytes is the memory the requests work on.
        const std::vector<uint8_t> before = b.bytes;
        const TeePassInfo pass = vt::Pass(b, 1, 1000);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 1000u);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 1000u);
        // Unchanged by the calls above only if the client copied it.
        // cppcheck-suppress knownConditionTrueFalse
        EXPECT_EQ(b.bytes, before);
        uint32_t sum = 0;
        for (uint8_t byte : before) {
            sum += byte;
        }
        SvpTaSimState ta;
        svp_ta_sim_state(&ta);
        // The checksum adds up over both requests. It equals twice the sum only if the second
        // request saw the same bytes as the first, which a buffer decrypted in place would not
        // give.
        EXPECT_EQ(ta.checksum, 2 * sum);
    });
}

// Records that would not fit: the trusted application answers
// TEEC_ERROR_SHORT_BUFFER itself, and the request fails like any failed
// command.
TEST(DecryptAddCodecPattern, ShortBufferFailsTheRequest) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 0);
        const TeePassInfo pass = vt::Pass(b, 2, 64);
        // From here on the simulated application asks for 1440 bytes where 720 are offered.
        svp_ta_sim_answer_short_buffer(1440);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
        EXPECT_TEXT(TakeStdout(), Banner() + vt::DecryptCommandFailed(0xffff0010u) + vt::kFreeContext);
        // The size written back is visible as 720->1440, but the request is not repeated with more
        // room: one 258, then the session is closed.
        EXPECT_TEXT(TakeTranscript(), OpenLines() +
                                          decrypt258(2, 64, 64, "TEEC_ERROR_SHORT_BUFFER", "720->1440") +
                                          CloseLines());
        // 0 switches the answer off, and the same record then works on a newly opened session.
        svp_ta_sim_answer_short_buffer(0);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 64u);
    });
}

// The address lies 1024 bytes into a larger region, so the translation has to add the offset and
// not just find the start.
TEST(DecryptAddCodecPattern, BufferInsideARegionTranslatesToItsOffset) {
    vt::Fresh([] {
        std::vector<uint8_t> region(4096);
        // The extra length sits in bytes 4 to 7 of the buffer, in host byte order, so it is
        // written at 1024 + 4 within the region.
        const uint32_t extra = 8;
        memcpy(region.data() + 1024 + 4, &extra, sizeof extra);
        ASSERT_EQ(halvex_sim_map(0x10000000u, 4096, region.data()), 0);
        const TeePassInfo pass = {0, 1, 0x10000000u + 1024, 100};
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 100u);
        const TeeSimRecord *r = tee_sim_transcript(tee_sim_transcript_size() - 1);
        EXPECT_EQ(r->buffer[1], region.data() + 1024);
        // 100 from the record plus 8 read from the buffer.
        EXPECT_EQ(r->size_in[1], 108u);
    });
}

TEST(DecryptAddCodecPattern, KeepsTheSessionBetweenRequests) {
    vt::Fresh([] {
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 0);
        const TeePassInfo pass = vt::Pass(b, 5, 64);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 64u);
        TakeStdout();
        TakeTranscript();
        // A UUID file that would be refused: if a later request read it again, the output and the
        // result would show it.
        vt::WriteFile(vt::kUuidFile, "garbage that would be rejected\n");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(DecryptAddCodecPattern(&pass), 64u);
        }
        EXPECT_TEXT(TakeStdout(), "");
        EXPECT_TEXT(TakeTranscript(), decrypt258(5, 64, 64) + decrypt258(5, 64, 64) + decrypt258(5, 64, 64));
    });
}

// A result of 0 is also what a failed request returns, so the transcript has to show that 258 was
// sent and succeeded.
TEST(DecryptAddCodecPattern, ZeroLengthSucceedsWithResultZero) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        // The 8 extra bytes are still there, and they hold the extra length itself at offset 4;
        // the size sent is 0 + 8.
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 0, 8);
        const TeePassInfo pass = vt::Pass(b, 1, 0);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
        EXPECT_TEXT(TakeStdout(), Banner());
        EXPECT_TEXT(TakeTranscript(), OpenLines() + decrypt258(1, 0, 8));
    });
}

TEST(DecryptAddCodecPattern, FailedCommandClosesAndTheNextRequestReopens) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 4);
        const TeePassInfo pass = vt::Pass(b, 9, 64);
        tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, 1, TEEC_ERROR_SECURITY);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
        EXPECT_TEXT(TakeStdout(), Banner() + vt::DecryptCommandFailed(0xffff000fu) + vt::kFreeContext);
        // The failed command wrote no size back, so "720" stands without an arrow. 68 is 64 + 4.
        EXPECT_TEXT(TakeTranscript(),
                    OpenLines() + decrypt258(9, 64, 68, "TEEC_ERROR_SECURITY", "720") + CloseLines());
        // Nothing stays open after a failed command, which is what lets the next request choose
        // its application afresh.
        EXPECT_EQ(tee_sim_open_sessions(), 0u);

        // The UUID file is read again when a session is reopened, so a change takes effect after a
        // failure but not while a session lasts.
        vt::WriteFile(vt::kUuidFile, "12345678-9abc-def0-0123456789abcdef\n");
        // The same UUID as in the file: the last group of 16 digits fills the eight trailing bytes
        // in order.
        const TEEC_UUID other = {
            0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
        tee_sim_install_ta(&other);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 64u);
        EXPECT_TEXT(TakeStdout(), "");
        EXPECT_TEXT(TakeTranscript(),
                    OpenLines("12345678-9abc-def0-0123456789abcdef") + decrypt258(9, 64, 68));
    });
}

TEST(DecryptAddCodecPattern, PanickedTrustedApplicationIsReopened) {
    vt::Fresh([] {
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 0);
        const TeePassInfo pass = vt::Pass(b, 1, 64);
        ASSERT_EQ(DecryptAddCodecPattern(&pass), 64u);
        // The panic itself is not reported to the library; the session looks open until the next
        // command is answered with TEEC_ERROR_TARGET_DEAD.
        tee_sim_panic();
        TakeStdout();
        TakeTranscript();
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
        EXPECT_TEXT(TakeStdout(), vt::DecryptCommandFailed(0xffff3024u) + vt::kFreeContext);
        // The request that met the dead session is lost, not repeated; it is the next one that
        // opens a new session.
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 64u);
        EXPECT_TEXT(TakeTranscript(), decrypt258(1, 64, 64, "TEEC_ERROR_TARGET_DEAD", "720") + CloseLines() +
                                          OpenLines() + decrypt258(1, 64, 64));
    });
}

TEST(DecryptAddCodecPattern, NullRecord) {
    vt::Fresh([] {
        // With no level file there is no 265 to send, so a null record is refused without opening
        // a session or printing the banner.
        EXPECT_EQ(DecryptAddCodecPattern(nullptr), 0u);
        EXPECT_TEXT(TakeStdout(), vt::kNullPass);
        EXPECT_TEXT(TakeTranscript(), "");
    });
}

TEST(DecryptAddCodecPattern, SelectionFails) {
    vt::Fresh([] {
        // The accepted form has four groups; this one has a fifth, split off by a dash after ab92.
        vt::WriteFile(vt::kUuidFile, "79f0049a-4098-8642-ab92-e65be0885f95\n");
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 0);
        const TeePassInfo pass = vt::Pass(b, 1, 64);
        EXPECT_EQ(DecryptAddCodecPattern(&pass), 0u);
        EXPECT_TEXT(TakeStdout(), vt::kUuidRejected + vt::kDecryptSelectFailed);
        // The UUID is checked before the TEE client is called, so not even a context is
        // initialised.
        EXPECT_TEXT(TakeTranscript(), "");
        // The physical address is translated after the selection, so a failed selection never
        // reaches it.
        EXPECT_EQ(halvex_sim_translations(), 0u);
    });
}

TEST(DecryptAddCodecPattern, LevelZeroReadsNoClockAndLeavesTheSamplesAlone) {
    vt::Fresh([] {
        // No level file is written, which gives level 0.
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 0);
        const TeePassInfo pass = vt::Pass(b, 1, 64);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(DecryptAddCodecPattern(&pass), 64u);
        }
        EXPECT_EQ(vt::ClockReads(), 0);
        // The samples are globals of the library, so a stray write by any of the five requests
        // would remain visible here.
        EXPECT_TRUE(isZero(m_startTime));
        EXPECT_TRUE(isZero(m_endTime));
        EXPECT_TEXT(vt::TakeStderr(), "");
        EXPECT_FALSE(vt::FileExists(vt::kProfileFile));
    });
}

// A translation that gives no address is refused before anything is read
// or sent; the session stays as it was.
TEST(DecryptAddCodecPattern, UnmappedAddressIsRefused) {
    vt::Fresh([] {
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 64, 0);
        // This request opens the session, so that the refusal below can be shown to leave it
        // alone.
        const TeePassInfo good = vt::Pass(b, 1, 64);
        ASSERT_EQ(DecryptAddCodecPattern(&good), 64u);
        TakeStdout();
        TakeTranscript();
        const TeePassInfo bad = {0, 1, 0x7ff00000u, 64};
        EXPECT_EQ(DecryptAddCodecPattern(&bad), 0u);
        EXPECT_TEXT(TakeStdout(), vt::NotMapped(0x7ff00000u));
        EXPECT_TEXT(TakeTranscript(), "");
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
        // The session is still usable after the refusal, not merely counted as open.
        EXPECT_EQ(DecryptAddCodecPattern(&good), 64u);
    });
}

// A length, the extra length stored in the buffer, and whether their sum passes 32 bits. In the
// refused rows 0xFFFFFFFF + 1 and 0x80000000 + 0x80000000 wrap to 0, and 16 + 0xFFFFFFF8 wraps to
// 8.
struct SizeCase {
    const char *name;
    uint32_t length;
    uint32_t extra;
    bool refused;
};

// length + extra must not wrap: a wrapped size would hand the trusted
// application a shorter buffer than the one described.
const SizeCase kSizes[] = {
    {"WrapsByOne", 0xFFFFFFFFu, 1, true}, {"WrapsFar", 0x80000000u, 0x80000000u, true},
    {"HugeExtra", 16, 0xFFFFFFF8u, true}, {"NoExtra", 16, 0, false},
    {"SmallExtra", 16, 16, false},
};

class DecryptSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DecryptSize, WrappedSumsAreRefused) {
    const SizeCase c = GetParam();
    vt::Fresh([&] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        // Only 8 + 32 bytes exist behind the address; refused cases never get that far.
        vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, 32, 8);
        // Replaces the extra length of 8 that the mapping was made with. The accepted rows need 16
        // and 32 bytes in all, which the 40 mapped bytes cover.
        memcpy(b.bytes.data() + 4, &c.extra, sizeof c.extra);
        const TeePassInfo pass = vt::Pass(b, 3, c.length);
        // The return value cannot tell a refusal from a zero length, hence the second condition; a
        // failure stops here because the checks below depend on the branch.
        ASSERT_EQ(DecryptAddCodecPattern(&pass) == 0, c.refused || c.length == 0);
        if (c.refused) {
            EXPECT_TEXT(TakeStdout(), Banner() + vt::SizeOverflows(c.length, c.extra));
            // The sum is checked after the session is opened, since the extra length is read from
            // the translated buffer, but before 258 is sent.
            EXPECT_TEXT(TakeTranscript(), OpenLines());
            // A refused size is no fault of the session, so it stays open for the next request.
            EXPECT_EQ(tee_sim_open_sessions(), 1u);
        } else {
            EXPECT_TEXT(TakeTranscript(), OpenLines() + decrypt258(3, c.length, c.length + c.extra));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Sums, DecryptSize, ::testing::ValuesIn(kSizes), vt::CaseName());

} // namespace
