// SPDX-License-Identifier: BSD-2-Clause
// The stand-in TEE client itself: it must be at least as strict as a real
// client, or a bug of the library could pass the other tests. Misuse stops
// the program with the call named; with the stop turned off, what each
// misuse answers; the bytes of an operation that a command does not set;
// temporary references through copies; sizes reported beyond the buffer;
// shared memory; what is not offered; and the context names each kind of
// client accepts.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace {

// TEEC_OpenSession takes the UUID by pointer, so the macro's initialiser needs an object with an
// address.
const TEEC_UUID kSvp = TA_SVP_UUID;

// A context and a session on the simulated trusted application.
struct Client {
    TEEC_Context ctx;
    TEEC_Session session;
    // Zeroing is part of the contract: the client under test reads these handles to tell a live
    // one from one never opened, and stack garbage would make that answer random.
    Client() {
        memset(&ctx, 0, sizeof ctx);
        memset(&session, 0, sizeof session);
    }
    // Returns nothing because the ASSERT macros need a void function. A failed assertion leaves
    // Open alone and the caller runs on, so a test whose open failed shows further failures after
    // the first.
    void Open() {
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &ctx), TEEC_SUCCESS);
        uint32_t origin = 0;
        ASSERT_EQ(TEEC_OpenSession(&ctx, &session, &kSvp, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin),
                  TEEC_SUCCESS);
    }
    // A new operation is built for every call, since the client writes a field of its own into it.
    // All zero means four parameters of type TEEC_NONE, which the transcript shows as types=0x0.
    TEEC_Result Unlock() {
        TEEC_Operation op;
        memset(&op, 0, sizeof op);
        return TEEC_InvokeCommand(&session, TA_CMD_UNLOCK_AV_BUFFER, &op, nullptr);
    }
};

// Command 258 as the library sends it, on buffers of the test's own.
struct Decrypt {
    std::vector<uint8_t> in;
    // The filler 0xEE lets a test tell bytes that were copied back from bytes that nobody touched.
    std::vector<uint8_t> out = std::vector<uint8_t>(static_cast<size_t>(TA_PROFILE_BUFFER_SIZE), 0xEE);
    TEEC_Operation op;
    uint32_t origin = 0;
    // The operation keeps pointers into in and out. Neither vector may be resized afterwards, and
    // a copy of a Decrypt would still send the buffers of the one it was copied from.
    Decrypt() : in(64) {
        for (size_t i = 0; i < in.size(); ++i) {
            // Gives 1, 4, 7 and so on up to 190 for the last of the 64 bytes, so no value wraps
            // and no two bytes are equal.
            in[i] = static_cast<uint8_t>(i * 3 + 1);
        }
        op = vt::Decrypt258Operation(in, out);
    }
    // The call changes op: the size the trusted application reports lands in params[2], and the
    // client leaves its own field set. Sending the same object again is therefore not a repeat of
    // the first call.
    TEEC_Result Send(Client &c) {
        return TEEC_InvokeCommand(&c.session, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, &op, &origin);
    }
};

// A snapshot by value: compare counters by calling it again after the step of interest, not by
// keeping an old result.
SvpTaSimState taState() {
    SvpTaSimState s;
    svp_ta_sim_state(&s);
    return s;
}

// Needs at least one recorded call; on an empty transcript the index would wrap. The records
// remain readable after vt::TakeTranscript has handed out their text.
const TeeSimRecord &lastCall() { return *tee_sim_transcript(tee_sim_transcript_size() - 1); }

// --- misuse stops the program -------------------------------------------

void invokeNeverOpened() {
    // The handle is zeroed, so the refusal comes from its never having been opened and not from
    // chance contents.
    TEEC_Session s;
    memset(&s, 0, sizeof s);
    TEEC_InvokeCommand(&s, TA_CMD_UNLOCK_AV_BUFFER, nullptr, nullptr);
}
void invokeAfterClose() {
    Client c;
    c.Open();
    // The handle is left as TEEC_CloseSession leaves it, with no clearing by the test, so the
    // client has to notice the closed state by itself.
    TEEC_CloseSession(&c.session);
    c.Unlock();
}
void closeTwice() {
    Client c;
    c.Open();
    TEEC_CloseSession(&c.session);
    TEEC_CloseSession(&c.session);
}
// Nothing else is live in the context, so the open session is the one thing the client can object
// to.
void finalizeWithSessionOpen() {
    Client c;
    c.Open();
    TEEC_FinalizeContext(&c.ctx);
}
void finalizeTwice() {
    TEEC_Context ctx;
    memset(&ctx, 0, sizeof ctx);
    TEEC_InitializeContext(nullptr, &ctx);
    TEEC_FinalizeContext(&ctx);
    TEEC_FinalizeContext(&ctx);
}
void initializeOverLiveContext() {
    TEEC_Context ctx;
    memset(&ctx, 0, sizeof ctx);
    TEEC_InitializeContext(nullptr, &ctx);
    // The first context was never finalized, so a second initialisation over the same handle would
    // lose it.
    TEEC_InitializeContext(nullptr, &ctx);
}
void openOverLiveSession() {
    Client c;
    c.Open();
    uint32_t origin = 0;
    TEEC_OpenSession(&c.ctx, &c.session, &kSvp, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
}
// Does not use Client::Open, which would open a session too and turn the finalize into the misuse
// being reported.
void openOnFinalizedContext() {
    Client c;
    TEEC_InitializeContext(nullptr, &c.ctx);
    TEEC_FinalizeContext(&c.ctx);
    uint32_t origin = 0;
    TEEC_OpenSession(&c.ctx, &c.session, &kSvp, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
}
void operationNotCleared() {
    Client c;
    c.Open();
    TEEC_Operation op;
    // Fills the whole operation with a nonzero value; the two assignments below then set what a
    // caller who forgot to clear would set. Everything else stays 0x5A, and the client must name
    // one such byte.
    memset(&op, 0x5A, sizeof op);
    op.paramTypes = TA_UNLOCK_AV_BUFFER_PARAM_TYPES;
    op.started = 0;
    TEEC_InvokeCommand(&c.session, TA_CMD_UNLOCK_AV_BUFFER, &op, nullptr);
}

// A block of the client's (720 bytes, output) and command 258 sending the
// records in it as the library does, at an offset and size of the test's.
struct Block {
    TEEC_SharedMemory shm;
    // A zeroed block stands for one never allocated or registered, which blockNeverMade and
    // releaseUnknownBlock depend on.
    Block() { memset(&shm, 0, sizeof shm); }
    // Writes size and flags anew on each call, so a block can be tried again after a refusal.
    // There is no destructor to release it: the test must do so before it finalizes the context,
    // and finalizeWithABlockLive relies on that.
    TEEC_Result Allocate(TEEC_Context *ctx, uint32_t flags = TEEC_MEM_OUTPUT,
                         size_t size = static_cast<size_t>(TA_PROFILE_BUFFER_SIZE)) {
        shm.size = size;
        shm.flags = flags;
        return TEEC_AllocateSharedMemory(ctx, &shm);
    }
};

TEEC_Result sendRecordsIn(Client &c, TEEC_SharedMemory *parent, uint32_t type = TEEC_MEMREF_PARTIAL_OUTPUT,
                          size_t offset = 0, size_t size = static_cast<size_t>(TA_PROFILE_BUFFER_SIZE),
                          uint32_t *origin = nullptr, size_t *sizeBack = nullptr) {
    Decrypt d;
    // Only the third type differs from what the library sends. With the standard's values
    // TEEC_MEMREF_PARTIAL_OUTPUT gives 0xE51 here, while the trusted application is to see 0x651,
    // a plain output memory reference.
    d.op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT, type, TEEC_NONE);
    // The parameter is a union that still holds the temporary reference set by Decrypt. Clearing
    // it first leaves no byte of the old pointer or size behind for the check on unset bytes.
    memset(&d.op.params[2], 0, sizeof d.op.params[2]);
    d.op.params[2].memref.parent = parent;
    d.op.params[2].memref.offset = offset;
    d.op.params[2].memref.size = size;
    // The results are copied out below because the operation and its input buffer end with this
    // function; only the caller's block outlives it.
    const TEEC_Result r = d.Send(c);
    if (origin != nullptr) {
        *origin = d.origin;
    }
    if (sizeBack != nullptr) {
        *sizeBack = d.op.params[2].memref.size;
    }
    return r;
}

// A client with its session open and a block of its context's, made and
// released: what the misuse below does with the block comes after.
void releasedBlock(Client &c, Block &b) {
    // Both objects come from the caller, because the block belongs to the context of c and the
    // misuse needs the two still in place.
    c.Open();
    b.Allocate(&c.ctx);
    TEEC_ReleaseSharedMemory(&b.shm);
}
void blockUsedAfterRelease() {
    Client c;
    Block b;
    releasedBlock(c, b);
    sendRecordsIn(c, &b.shm);
}
void blockOfAnotherContext() {
    Client c;
    c.Open();
    // A second live context, so the block itself is valid and only its owner differs from that of
    // the session.
    TEEC_Context other;
    memset(&other, 0, sizeof other);
    TEEC_InitializeContext(nullptr, &other);
    Block b;
    b.Allocate(&other);
    sendRecordsIn(c, &b.shm);
}
void blockNeverMade() {
    Client c;
    c.Open();
    Block b;
    sendRecordsIn(c, &b.shm);
}
// Uses a bare context and no session, since an open session would be reported with a different
// message.
void finalizeWithABlockLive() {
    TEEC_Context ctx;
    memset(&ctx, 0, sizeof ctx);
    TEEC_InitializeContext(nullptr, &ctx);
    Block b;
    b.Allocate(&ctx);
    TEEC_FinalizeContext(&ctx);
}
void releaseTwice() {
    Client c;
    Block b;
    releasedBlock(c, b);
    TEEC_ReleaseSharedMemory(&b.shm);
}
// Has no context at all: TEEC_ReleaseSharedMemory receives only the block, so the client must
// judge from that alone.
void releaseUnknownBlock() {
    Block b;
    TEEC_ReleaseSharedMemory(&b.shm);
}
void allocateOverALiveBlock() {
    Client c;
    c.Open();
    Block b;
    b.Allocate(&c.ctx);
    // The first allocation succeeded and was not released, so going on would drop the only pointer
    // to its memory.
    b.Allocate(&c.ctx);
}

// One way to misuse the client. The body runs alone in vt::Run and must take no argument, so each
// one builds its own context, session and blocks.
struct MisuseCase {
    const char *name;
    void (*body)();
    // Compared as a whole line, so wording counts. With nullptr only the start of the line is
    // compared.
    const char *message; // after "tee_sim: misuse: "
};

// Adding a case takes a body above and a row here; the name becomes part of the test's name, so it
// must be unique and hold only letters, digits or underscores.
const MisuseCase kMisuses[] = {
    {"InvokeOnASessionNeverOpened", invokeNeverOpened, "TEEC_InvokeCommand on a session that is not open"},
    {"InvokeAfterClose", invokeAfterClose, "TEEC_InvokeCommand on a session that is not open"},
    {"CloseTwice", closeTwice, "TEEC_CloseSession on a session that is not open"},
    {"FinalizeWithASessionOpen", finalizeWithSessionOpen, "TEEC_FinalizeContext with a session still open"},
    {"FinalizeTwice", finalizeTwice, "TEEC_FinalizeContext on a context that is not initialised"},
    {"InitializeOverALiveContext", initializeOverLiveContext,
     "TEEC_InitializeContext on a context that is already initialised"},
    {"OpenOverALiveSession", openOverLiveSession, "TEEC_OpenSession on a session that is already open"},
    {"OpenOnAFinalizedContext", openOnFinalizedContext,
     "TEEC_OpenSession on a context that is not initialised"},
    {"OperationNotCleared", operationNotCleared, nullptr}, // names a byte, checked below
    {"BlockUsedAfterRelease", blockUsedAfterRelease,
     "TEEC_InvokeCommand: params[2] refers to a block that was released"},
    {"BlockOfAnotherContext", blockOfAnotherContext,
     "TEEC_InvokeCommand: params[2] refers to a block of another context"},
    {"BlockNeverMade", blockNeverMade,
     "TEEC_InvokeCommand: params[2] refers to a block that is not allocated or "
     "registered"},
    {"FinalizeWithABlockLive", finalizeWithABlockLive,
     "TEEC_FinalizeContext with shared memory still allocated or registered"},
    {"ReleaseTwice", releaseTwice, "TEEC_ReleaseSharedMemory on a block that was released already"},
    {"ReleaseOfAnUnknownBlock", releaseUnknownBlock,
     "TEEC_ReleaseSharedMemory on a block that is not allocated or registered"},
    {"AllocateOverALiveBlock", allocateOverALiveBlock,
     "TEEC_AllocateSharedMemory on a block that is already live"},
};

class Misuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, AbortsAtOnceNamingTheCall) {
    const MisuseCase c = GetParam();
    // The abort has to end something other than this test program, so the body goes through
    // vt::Run and the test looks at how it ended and what it wrote.
    const vt::Ending e = vt::Run([&] {
        c.body();
        // Reached only if the body returns, which means the misuse did not stop it; the check for
        // empty output below would then fail, as would the one for SIGABRT.
        puts("went on after the misuse");
    });
    EXPECT_TRUE(e.signaled && e.code == SIGABRT) << e.Words();
    EXPECT_EQ(e.out, "");
    // The first line; an emulator may add one of its own about the signal.
    const std::string said = e.err.substr(0, e.err.find('\n') + 1);
    // The text in said keeps its newline. If nothing ended in a newline, npos plus one wraps to 0,
    // said is empty and both comparisons fail, so a silent abort cannot pass.
    if (c.message != nullptr) {
        EXPECT_EQ(said, std::string("tee_sim: misuse: ") + c.message + "\n");
    } else {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Which byte comes first depends on the layout of the operation, so its
        // number is left open.
        EXPECT_EQ(said.rfind("tee_sim: misuse: TEEC_InvokeCommand: byte ", 0), 0u) << e.err;
    }
}

// The prefix makes the suite Calls/Misuse. The plain TEST below is then in a suite of its own
// named Misuse, and gtest does not see two fixture classes in one suite.
INSTANTIATE_TEST_SUITE_P(Calls, Misuse, ::testing::ValuesIn(kMisuses), vt::CaseName());

// The test that made the call fails, and says why in words.
TEST(Misuse, FailsTheTestThatMadeIt) {
    // The macro passes only if its statement yields exactly one nonfatal failure containing the
    // text. It takes a single text, so the misuse is run twice, once for how it ended and once for
    // the words.
    EXPECT_NONFATAL_FAILURE(vt::Fresh(closeTwice), "killed by signal");
    EXPECT_NONFATAL_FAILURE(vt::Fresh(closeTwice),
                            "tee_sim: misuse: TEEC_CloseSession on a session that is not open");
}

// --- with the stop turned off ---------------------------------------------

TEST(MisuseNotFatal, IsRefusedRecordedAndCounted) {
    vt::Fresh([] {
        // From here a misuse is answered with an error and counted. The setting and the counts
        // belong to this run, and the exact numbers below depend on the simulator starting with
        // none.
        tee_sim_set_misuse_fatal(0);
        Client c;
        c.Open();
        TEEC_CloseSession(&c.session);
        // This session was closed in the proper way, which gives TEEC_ERROR_BAD_STATE; one ended
        // by its context being finalized gets another answer, as the next test shows.
        EXPECT_EQ(c.Unlock(), TEEC_ERROR_BAD_STATE);
        TEEC_CloseSession(&c.session);
        TEEC_FinalizeContext(&c.ctx);
        TEEC_FinalizeContext(&c.ctx);
        EXPECT_TEXT(vt::TakeTranscript(),
                    "init NULL = TEEC_SUCCESS\n"
                    "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n"
                    "close\n"
                    "invoke 254 types=0x0 = TEEC_ERROR_BAD_STATE MISUSE\n"
                    "close = TEEC_ERROR_BAD_STATE MISUSE\n"
                    "finalize\n"
                    "finalize = TEEC_ERROR_BAD_STATE MISUSE\n");
        // TEEC_FinalizeContext and TEEC_CloseSession return nothing, so the record is the only
        // place where their refusal can be seen.
        EXPECT_STREQ(lastCall().problem, "TEEC_FinalizeContext on a context that is not initialised");
        // The three are the invoke after the close, the second close and the second finalize.
        EXPECT_EQ(vt::Balance().misuses, 3u);
        // The refused unlock must not have reached the trusted application.
        EXPECT_EQ(taState().unlock_count, 0u);
    });
}

// Finalizing a context ends its sessions: what follows on them fails as on
// a real client, whose device is closed.
TEST(MisuseNotFatal, FinalizingAContextKillsItsSessions) {
    vt::Fresh([] {
        tee_sim_set_misuse_fatal(0);
        Client c;
        c.Open();
        Client other;
        other.Open();
        // The first misuse of this test: the session of c is still open, and with the stop off the
        // finalize goes through and takes it along.
        TEEC_FinalizeContext(&c.ctx);
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
        EXPECT_EQ(tee_sim_open_contexts(), 1u);
        // Built by hand because Client::Unlock passes no origin, and the origin matters here.
        TEEC_Operation op;
        memset(&op, 0, sizeof op);
        uint32_t origin = 0;
        // Not TEEC_ERROR_BAD_STATE from the API, as for a session closed by its owner: the failure
        // is placed in the communication layer.
        EXPECT_EQ(TEEC_InvokeCommand(&c.session, TA_CMD_UNLOCK_AV_BUFFER, &op, &origin), TEEC_ERROR_GENERIC);
        EXPECT_EQ(origin, TEEC_ORIGIN_COMMS);
        EXPECT_STREQ(lastCall().problem,
                     "TEEC_InvokeCommand on a session that is not open (its context was finalized)");
        EXPECT_EQ(other.Unlock(), TEEC_SUCCESS); // another context's session lives on
        // Closing a session that its context took along counts as a misuse too, with the reason
        // added to the message.
        TEEC_CloseSession(&c.session);
        EXPECT_STREQ(lastCall().problem,
                     "TEEC_CloseSession on a session that is not open (its context was finalized)");
        // The handle can be opened again on a new context.
        c.Open();
        EXPECT_EQ(c.Unlock(), TEEC_SUCCESS);
        const TeeSimBalance b = vt::Balance();
        // The finalize, the invoke and the close on the dead session; only one session was killed,
        // since the second context was never touched.
        EXPECT_EQ(b.misuses, 3u);
        EXPECT_EQ(b.sessions_killed, 1u);
        // The session of other and the one just opened again.
        EXPECT_EQ(tee_sim_open_sessions(), 2u);
        // One unlock through other and one through the reopened c; the invoke on the dead session
        // is not among them.
        EXPECT_EQ(taState().unlock_count, 2u);
    });
}

// --- bytes the command does not set -------------------------------------

enum class Where { NoneParameter, BeyondValue, BeyondTempReference, ClientField, Padding };

// Where to put a nonzero byte and how the refusal must describe that place. The offset is worked
// out in the test, since it depends on the header and the pointer size.
struct StrayCase {
    const char *name;
    Where where;
    // Must match the words in brackets in the client's message exactly.
    const char *described;
};

const StrayCase kStrays[] = {
    {"ParameterOfTypeNone", Where::NoneParameter, "params[3], type TEEC_NONE"},
    {"ValueBeyondAAndB", Where::BeyondValue, "params[0], beyond a and b"},
    {"TemporaryReferenceBeyondBufferAndSize", Where::BeyondTempReference,
     "params[1], beyond buffer and size"},
    {"ClientsOwnField", Where::ClientField, "padding or the client's own fields"},
    {"OutsideTheStandardFields", Where::Padding, "padding or the client's own fields"},
};

// The first byte of the operation outside every field of the standard, or
// the size when there is none (the standard layout has no padding).
size_t firstPaddingByte() {
    // One flag for each byte of the structure; whatever no field claims stays false.
    std::vector<bool> covered(sizeof(TEEC_Operation), false);
    // Marks n bytes starting at the given offset. The offsets come from offsetof, so a header that
    // orders or spaces the fields differently is still mapped correctly.
    const auto cover = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i) {
            covered[i] = true;
        }
    };
    cover(offsetof(TEEC_Operation, started), sizeof(uint32_t));
    cover(offsetof(TEEC_Operation, paramTypes), sizeof(uint32_t));
    // All four parameters count as covered, including the parts of each union that a given type
    // leaves unused; the other cases deal with those.
    cover(offsetof(TEEC_Operation, params), sizeof(TEEC_Parameter) * 4);
    cover(offsetof(TEEC_Operation, imp_session), sizeof(TEEC_Session *));
    for (size_t i = 0; i < covered.size(); ++i) {
        if (!covered[i]) {
            return i;
        }
    }
    // The full size is no valid offset, so the caller can take it to mean that there is no padding
    // and must test for it before using it as an index.
    return covered.size();
}

class StrayByte : public ::testing::TestWithParam<StrayCase> {};

// Command 258 with one byte it does not set made nonzero: refused before
// the trusted application sees it, with the byte named.
TEST_P(StrayByte, IsRefusedWithTheByteNamed) {
    const StrayCase c = GetParam();
    size_t at = 0;
    switch (c.where) {
    case Where::NoneParameter:
        // The last byte of params[3], so a check that looked only at the start of an unused
        // parameter would miss it. In the standard layout with 8-byte pointers this is 8 + 72 + 24
        // - 1 = 103.
        at = offsetof(TEEC_Operation, params) + 3 * sizeof(TEEC_Parameter) + sizeof(TEEC_Parameter) - 1;
        break;
    case Where::BeyondValue:
        // The first byte after a and b in params[0], a value. In the same layout this is 8 + 8 =
        // 16.
        at = offsetof(TEEC_Operation, params) + sizeof(TEEC_Value);
        break;
    case Where::BeyondTempReference:
        // The first byte after buffer and size in params[1], a temporary reference, which is
        // smaller than the union wherever the registered form has a third member: 8 + 24 + 16 = 48
        // in that layout.
        at = offsetof(TEEC_Operation, params) + sizeof(TEEC_Parameter) + sizeof(TEEC_TempMemoryReference);
        break;
    case Where::ClientField:
        at = offsetof(TEEC_Operation, imp_session);
        break;
    case Where::Padding:
        at = firstPaddingByte();
        if (at == sizeof(TEEC_Operation)) {
            // GTEST_SKIP returns from the test, so the out-of-range offset never reaches the write
            // below.
            GTEST_SKIP() << "this header's operation is all standard fields";
        }
        break;
    }
    // The offset indexes a byte array of exactly this size, so it is checked before anything is
    // written.
    ASSERT_LT(at, sizeof(TEEC_Operation));
    vt::Fresh([&] {
        tee_sim_set_misuse_fatal(0);
        Client client;
        client.Open();
        Decrypt d;
        // The byte is changed in a plain array and copied back because it may belong to no named
        // member. The rest of the operation stays as the library would send it.
        unsigned char bytes[sizeof d.op];
        memcpy(bytes, &d.op, sizeof bytes);
        bytes[at] = 0x5A;
        memcpy(&d.op, bytes, sizeof bytes);
        EXPECT_EQ(d.Send(client), TEEC_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(d.origin, TEEC_ORIGIN_API);
        // An unset byte that is not zero counts as misuse, not as an ordinary refusal, so without
        // the setting above this call would stop the program.
        EXPECT_EQ(lastCall().misuse, 1u);
        EXPECT_EQ(std::string(lastCall().problem), "TEEC_InvokeCommand: byte " + std::to_string(at) +
                                                       " of the operation (" + c.described +
                                                       ") is 0x5a; unset bytes must be zero");
        // Both counters at zero show that the client turned the call away: a refusal by the
        // trusted application itself would have raised bad_parameters.
        EXPECT_EQ(taState().decrypt_count, 0u);
        EXPECT_EQ(taState().bad_parameters, 0u);
        // The same operation cleared whole goes through.
        Decrypt clean;
        // Shows that the stray byte alone caused the refusal, and that the session survives it.
        EXPECT_EQ(clean.Send(client), TEEC_SUCCESS);
    });
}

INSTANTIATE_TEST_SUITE_P(Bytes, StrayByte, ::testing::ValuesIn(kStrays), vt::CaseName());

// The client writes its own field into the operation: one reused without
// being cleared again is refused.
TEST(StrayByte, AReusedOperationIsRefused) {
    vt::Fresh([] {
        tee_sim_set_misuse_fatal(0);
        Client client;
        client.Open();
        Decrypt d;
        EXPECT_EQ(d.Send(client), TEEC_SUCCESS);
        // The first call replaced this size by the reported one. Putting it back leaves the
        // client's own field as the reason for the refusal below.
        d.op.params[2].tmpref.size = d.out.size();
        EXPECT_EQ(d.Send(client), TEEC_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(lastCall().misuse, 1u);
    });
}

// --- temporary references go through copies ------------------------------

TEST(TemporaryReference, TheTrustedApplicationWorksOnItsOwnCopyOfAnInput) {
    vt::Fresh([] {
        Client client;
        client.Open();
        // The simulated application now overwrites its input while working. Were it given the
        // caller's memory, d.in would change.
        svp_ta_sim_set_decrypt_in_place(1);
        Decrypt d;
        // A copy made before the call, since d.in is the buffer whose integrity is in question.
        const std::vector<uint8_t> sent = d.in;
        uint32_t sum = 0;
        // For this input the sum is 64 + 3 * 2016 = 6112.
        for (uint8_t b : sent) {
            sum += b;
        }
        EXPECT_EQ(d.Send(client), TEEC_SUCCESS);
        EXPECT_EQ(d.in, sent);
        EXPECT_EQ(taState().checksum, sum); // what it read was the caller's data
        // The transcript holds the address the caller passed, not that of the copy.
        EXPECT_EQ(lastCall().buffer[1], d.in.data());
    });
}

TEST(TemporaryReference, OnlyTheReportedBytesOfAnOutputComeBack) {
    vt::Fresh([] {
        Client client;
        client.Open();
        const std::vector<uint8_t> records =
            vt::RecordBytes({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
        // A record takes 36 bytes, so 180 are written and the first 72 are reported.
        vt::AnswerRaw(records, 72); // five written, two reported
        Decrypt d;
        EXPECT_EQ(d.Send(client), TEEC_SUCCESS);
        EXPECT_EQ(d.op.params[2].tmpref.size, 72u);
        // The two reported records arrive whole.
        EXPECT_EQ(std::vector<uint8_t>(d.out.begin(), d.out.begin() + 72),
                  std::vector<uint8_t>(records.begin(), records.begin() + 72));
        // The other three were written to the trusted application's copy but not reported, so the
        // remaining 648 bytes keep the caller's filler.
        EXPECT_EQ(std::vector<uint8_t>(d.out.begin() + 72, d.out.end()),
                  std::vector<uint8_t>(720 - 72, 0xEE));
    });
}

// The trusted application finds the caller's bytes in an output buffer, as
// OP-TEE's client hands them over (registered, or copied in), not zeros.
TEST(TemporaryReference, TheTrustedApplicationFindsTheCallersBytesInAnOutput) {
    vt::Fresh([] {
        Client client;
        client.Open();
        Decrypt d;
        for (size_t i = 0; i < d.out.size(); ++i) {
            // A pattern that differs from byte to byte and wraps at 256 (index 36 gives 255, index
            // 37 gives 6), so neither zeros nor a constant fill could pass for it.
            d.out[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        // Kept aside because the call writes its answer into d.out.
        const std::vector<uint8_t> handed = d.out;
        EXPECT_EQ(d.Send(client), TEEC_SUCCESS);
        std::vector<uint8_t> seen(720);
        // The returned length is checked first; a shorter view would leave zeros at the end of
        // seen and make the comparison misleading.
        ASSERT_EQ(svp_ta_sim_output_seen(seen.data(), seen.size()), 720u);
        EXPECT_EQ(seen, handed);
    });
}

// A reported size beyond the buffer: the size comes back whatever the
// result, and the result is the trusted application's. OP-TEE's client
// (3.19, 4.10) keeps a success and copies back the whole buffer; 3.10
// copied nothing back. A trusted application answering SHORT_BUFFER writes
// nothing, so the buffer is as the caller left it under either rule.
struct BeyondCase {
    const char *name;
    bool taSaysSo; // the trusted application answers SHORT_BUFFER itself
    // With taSaysSo this is the size asked for, 1440 being twice the buffer; otherwise it is the
    // size given along with one written record.
    size_t reported;
    // Decides what the client does with the data of a success whose reported size is too large;
    // the size itself is passed back under both rules.
    TeeSimCopyBack rule;
    TEEC_Result result;
    bool recordBack; // the record it wrote comes back, else the buffer is untouched
};

// The sizes sit on both sides of the limit: 720 is the whole buffer and still fits, 721 is the
// smallest that does not, and 100000 would run far past the end if it were used as a copy length.
const BeyondCase kBeyond[] = {
    {"TrustedApplicationSaysShortBuffer", true, 1440, TEE_SIM_COPY_BACK_WHAT_FITS, TEEC_ERROR_SHORT_BUFFER,
     false},
    {"TrustedApplicationSaysShortBufferToAnOldClient", true, 1440, TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG,
     TEEC_ERROR_SHORT_BUFFER, false},
    {"ReportedBeyondTheBuffer", false, 721, TEE_SIM_COPY_BACK_WHAT_FITS, TEEC_SUCCESS, true},
    {"ReportedFarBeyondTheBuffer", false, 100000, TEE_SIM_COPY_BACK_WHAT_FITS, TEEC_SUCCESS, true},
    {"ReportedBeyondTheBufferToAnOldClient", false, 721, TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG,
     TEEC_SUCCESS, false},
    {"ReportedFarBeyondTheBufferToAnOldClient", false, 100000, TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG,
     TEEC_SUCCESS, false},
    // What fits comes back under either rule.
    {"ReportedTheWholeBufferToAnOldClient", false, 720, TEE_SIM_COPY_BACK_NOTHING_WHEN_TOO_LONG, TEEC_SUCCESS,
     true},
};

class SizeBeyondTheBuffer : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(SizeBeyondTheBuffer, ComesBackWithTheTrustedApplicationsResult) {
    const BeyondCase c = GetParam();
    vt::Fresh([&] {
        const std::vector<uint8_t> record = vt::RecordBytes({{"x", 1}});
        // Set before the context is opened, so the whole exchange runs under one rule.
        tee_sim_set_copy_back(c.rule);
        Client client;
        client.Open();
        if (c.taSaysSo) {
            // In this branch nothing is written, so the filler has to survive whole.
            svp_ta_sim_answer_short_buffer(c.reported);
        } else {
            vt::AnswerRaw(record, c.reported);
        }
        Decrypt d;
        EXPECT_EQ(d.Send(client), c.result);
        // The origin stays with the trusted application even when the size is too large: the
        // client neither replaces the result nor claims it.
        EXPECT_EQ(d.origin, TEEC_ORIGIN_TRUSTED_APP);
        EXPECT_EQ(d.op.params[2].tmpref.size, c.reported);
        EXPECT_EQ(lastCall().size_out[2], c.reported);
        // Starts as an untouched buffer. Where the data comes back, all 720 bytes are copied, yet
        // only the 36 of the record differ: the trusted application's copy began with the caller's
        // 0xEE, which returns unchanged.
        std::vector<uint8_t> want(720, 0xEE);
        if (c.recordBack) {
            std::copy(record.begin(), record.end(), want.begin());
        }
        EXPECT_EQ(d.out, want);
    });
}

INSTANTIATE_TEST_SUITE_P(Answers, SizeBeyondTheBuffer, ::testing::ValuesIn(kBeyond), vt::CaseName());

// A NULL buffer in one of the two temporary references, with the size that decides who refuses it.
struct NullCase {
    const char *name;
    unsigned param; // 1 input, 2 output
    size_t size;
    TEEC_Result result;
    uint32_t origin;
    // Tells the two refusals apart where the result code is the same: 0 when the client stopped
    // the call, 1 when the trusted application saw it.
    uint32_t taRefusals; // the trusted application's own BAD_PARAMETERS
};

const NullCase kNulls[] = {
    {"InputWithASize", 1, 64, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API, 0},
    {"OutputWithASize", 2, 720, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API, 0},
    // Empty: passed on, and the trusted application refuses it itself.
    {"EmptyInput", 1, 0, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TRUSTED_APP, 1},
    {"EmptyOutput", 2, 0, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TRUSTED_APP, 1},
};

class NullBuffer : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullBuffer, WithASizeIsRefusedBeforeTheTrustedApplication) {
    const NullCase c = GetParam();
    vt::Fresh([&] {
        Client client;
        client.Open();
        Decrypt d;
        // Replaces only the pointer and size of one reference; the other parameters stay valid, so
        // the answer can be put down to this one.
        d.op.params[c.param].tmpref.buffer = nullptr;
        d.op.params[c.param].tmpref.size = c.size;
        EXPECT_EQ(d.Send(client), c.result);
        EXPECT_EQ(d.origin, c.origin);
        EXPECT_EQ(taState().bad_parameters, c.taRefusals);
        EXPECT_EQ(taState().decrypt_count, 0u);
        // A refusal but not a misuse. The stop is left on here, so counting it as one would end
        // the program.
        EXPECT_EQ(lastCall().misuse, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Parameters, NullBuffer, ::testing::ValuesIn(kNulls), vt::CaseName());

// --- shared memory ---------------------------------------------------------

// Flags TEEC_MEM_INPUT and TEEC_MEM_OUTPUT only, a registration needs a
// buffer; a refused call makes no block. Allocated memory is not zeroed.
TEST(SharedMemory, MadeByTheClientsRules) {
    vt::Fresh([] {
        Client client;
        client.Open();
        std::vector<uint8_t> mine(64, 1);
        // The buffer matters for registration only; an allocation gets its memory from the client
        // and starts with NULL.
        struct Case {
            bool allocate;
            void *buffer;
            uint32_t flags;
            TEEC_Result result;
        };
        // The refused flags are none at all or a bit outside input and output. The last row has
        // proper flags but no memory to register.
        const Case cases[] = {
            {true, nullptr, TEEC_MEM_OUTPUT, TEEC_SUCCESS},
            {true, nullptr, TEEC_MEM_INPUT | TEEC_MEM_OUTPUT, TEEC_SUCCESS},
            {true, nullptr, 0, TEEC_ERROR_BAD_PARAMETERS},
            {true, nullptr, TEEC_MEM_OUTPUT | 0x4u, TEEC_ERROR_BAD_PARAMETERS},
            {false, mine.data(), TEEC_MEM_INPUT, TEEC_SUCCESS},
            {false, mine.data(), 0x8u, TEEC_ERROR_BAD_PARAMETERS},
            {false, nullptr, TEEC_MEM_INPUT, TEEC_ERROR_BAD_PARAMETERS},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.allocate ? "allocate" : "register") + " flags " +
                         std::to_string(c.flags));
            // A new block each round, so nothing from an earlier result carries over.
            Block b;
            b.shm.buffer = c.buffer;
            b.shm.size = mine.size();
            b.shm.flags = c.flags;
            const TEEC_Result r = c.allocate ? TEEC_AllocateSharedMemory(&client.ctx, &b.shm)
                                             : TEEC_RegisterSharedMemory(&client.ctx, &b.shm);
            EXPECT_EQ(r, c.result);
            // Exact counts work because each successful round releases its block before the next
            // begins.
            EXPECT_EQ(tee_sim_live_blocks(), r == TEEC_SUCCESS ? 1u : 0u);
            if (r != TEEC_SUCCESS) {
                // A refused block must not be released: it was never made, and releasing it would
                // be a misuse.
                continue;
            }
            ASSERT_NE(b.shm.buffer, nullptr);
            if (c.allocate) {
                // The simulated client fills new memory with 0xA5, so code that counts on zeros
                // fails in tests.
                EXPECT_EQ(static_cast<uint8_t *>(b.shm.buffer)[0], 0xA5u);
            } else {
                EXPECT_EQ(b.shm.buffer, mine.data());
            }
            TEEC_ReleaseSharedMemory(&b.shm);
            EXPECT_EQ(tee_sim_live_blocks(), 0u);
            // Releasing an allocated block clears its pointer, as the memory is gone. A registered
            // one keeps it, since the memory was the caller's all along.
            EXPECT_EQ(b.shm.buffer, c.allocate ? nullptr : mine.data());
        }
        // Bad flags and a missing buffer are answered with an error, not treated as misuse.
        EXPECT_EQ(vt::TakeTranscript().find("MISUSE"), std::string::npos);
    });
}

// A reference to a block: its direction must be among the block's flags,
// and offset plus size inside it; the trusted application sees an output
// memory reference (0x651) and writes the block itself, the reported size
// comes back.
TEST(SharedMemory, PartialReferencesCheckedAndHandedOnAsTheBlockItself) {
    vt::Fresh([] {
        Client client;
        client.Open();
        Block out;
        ASSERT_EQ(out.Allocate(&client.ctx), TEEC_SUCCESS);
        Block in;
        ASSERT_EQ(in.Allocate(&client.ctx, TEEC_MEM_INPUT), TEEC_SUCCESS);
        Block big;
        // Larger than one answer, so that a reference can start inside it: offset 280 plus 720
        // ends exactly at 1000.
        ASSERT_EQ(big.Allocate(&client.ctx, TEEC_MEM_INPUT | TEEC_MEM_OUTPUT, 1000), TEEC_SUCCESS);
        struct Case {
            const char *what;
            TEEC_SharedMemory *parent;
            uint32_t type;
            size_t offset;
            size_t size;
            TEEC_Result result;
        };
        // The limits of a 720-byte block: 1 + 720 is one too many, and offset 721 is outside even
        // with size 0. Offset 16 plus SIZE_MAX wraps to 15, which would look as if it fitted, so
        // the check must not rely on the plain sum.
        const Case cases[] = {
            {"the whole output block", &out.shm, TEEC_MEMREF_PARTIAL_OUTPUT, 0, 720, TEEC_SUCCESS},
            {"inside a larger block", &big.shm, TEEC_MEMREF_PARTIAL_OUTPUT, 280, 720, TEEC_SUCCESS},
            {"output to an input block", &in.shm, TEEC_MEMREF_PARTIAL_OUTPUT, 0, 720,
             TEEC_ERROR_BAD_PARAMETERS},
            {"inout to an output block", &out.shm, TEEC_MEMREF_PARTIAL_INOUT, 0, 720,
             TEEC_ERROR_BAD_PARAMETERS},
            {"one byte beyond", &out.shm, TEEC_MEMREF_PARTIAL_OUTPUT, 1, 720, TEEC_ERROR_BAD_PARAMETERS},
            {"offset beyond", &out.shm, TEEC_MEMREF_PARTIAL_OUTPUT, 721, 0, TEEC_ERROR_BAD_PARAMETERS},
            {"offset plus size wraps", &out.shm, TEEC_MEMREF_PARTIAL_OUTPUT, 16, SIZE_MAX,
             TEEC_ERROR_BAD_PARAMETERS},
            {"a NULL parent", nullptr, TEEC_MEMREF_PARTIAL_OUTPUT, 0, 720, TEEC_ERROR_BAD_PARAMETERS},
        };
        // Set once; every call in the loop that gets through receives the same three records.
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // The counter runs on over the whole loop, so each case compares it with its own
            // starting value.
            const uint32_t refusedBefore = taState().bad_parameters;
            uint32_t origin = 0;
            size_t back = 0;
            EXPECT_EQ(sendRecordsIn(client, c.parent, c.type, c.offset, c.size, &origin, &back), c.result);
            if (c.result != TEEC_SUCCESS) {
                // Refused by the client, before the trusted application.
                EXPECT_EQ(origin, TEEC_ORIGIN_API);
                EXPECT_EQ(taState().bad_parameters, refusedBefore);
                continue;
            }
            EXPECT_EQ(taState().bad_parameters, refusedBefore); // it saw 0x651
            // Three records of 36 bytes.
            EXPECT_EQ(back, 108u);
            const std::vector<uint8_t> xyz = vt::RecordBytes({{"X", 5}, {"Y", 12}, {"Z", 13}});
            // Read from the start of the block plus the offset, so an answer written to the
            // beginning of the larger block would be noticed.
            EXPECT_EQ(0, memcmp(static_cast<uint8_t *>(c.parent->buffer) + c.offset, xyz.data(), xyz.size()));
        }
        // A whole block of output only: the trusted application takes it whole.
        Block whole;
        ASSERT_EQ(whole.Allocate(&client.ctx), TEEC_SUCCESS);
        // With TEEC_MEMREF_WHOLE the size comes from the block, so offset and size are passed as
        // 0. The block allows output only, and so arrives as the same output reference as the
        // partial ones.
        EXPECT_EQ(sendRecordsIn(client, &whole.shm, TEEC_MEMREF_WHOLE, 0, 0), TEEC_SUCCESS);
        EXPECT_EQ(vt::TakeTranscript().find("MISUSE"), std::string::npos);
        // Each block was allocated by hand and is released once, including the one whose
        // references were all refused.
        for (Block *b : {&out, &in, &big, &whole}) {
            TEEC_ReleaseSharedMemory(&b->shm);
        }
        EXPECT_EQ(client.Unlock(), TEEC_SUCCESS);
    });
}

// A registered block goes through a copy, as OP-TEE's client's shadow of
// it: what the trusted application writes comes back only when the size
// it reports fits; an allocated block is written in place whatever it
// reports.
TEST(SharedMemory, RegisteredBlockCopiedBackOnlyWhenTheReportedSizeFits) {
    // 108 bytes is three records and fits; 756 is 21 records, one more than the 720-byte buffer
    // can hold.
    for (const size_t reported : {size_t{108}, size_t{756}}) {
        // A separate run for each size, so the second starts with no blocks, answers or sessions
        // left from the first.
        vt::Fresh([&] {
            SCOPED_TRACE(reported);
            Client client;
            client.Open();
            const std::vector<uint8_t> records = vt::RecordBytes(
                {{"a", 1},  {"b", 2},  {"c", 3},  {"d", 4},  {"e", 5},  {"f", 6},  {"g", 7},
                 {"h", 8},  {"i", 9},  {"j", 10}, {"k", 11}, {"l", 12}, {"m", 13}, {"n", 14},
                 {"o", 15}, {"p", 16}, {"q", 17}, {"r", 18}, {"s", 19}, {"t", 20}, {"u", 21}});
            vt::AnswerRaw(records, reported);
            // Zero filled, so any byte copied back shows; the records for the first 720 bytes are
            // there to be seen.
            std::vector<uint8_t> mine(static_cast<size_t>(TA_PROFILE_BUFFER_SIZE), 0);
            Block registered;
            registered.shm.buffer = mine.data();
            registered.shm.size = mine.size();
            registered.shm.flags = TEEC_MEM_OUTPUT;
            ASSERT_EQ(TEEC_RegisterSharedMemory(&client.ctx, &registered.shm), TEEC_SUCCESS);
            Block allocated;
            ASSERT_EQ(allocated.Allocate(&client.ctx), TEEC_SUCCESS);
            // The same command and answer for both blocks, so the difference seen below comes from
            // how each block was made.
            for (Block *b : {&registered, &allocated}) {
                size_t back = 0;
                EXPECT_EQ(sendRecordsIn(client, &b->shm, TEEC_MEMREF_PARTIAL_OUTPUT, 0, mine.size(), nullptr,
                                        &back),
                          TEEC_SUCCESS);
                EXPECT_EQ(back, reported);
            }
            // All or nothing: 108 reported brings back 108 bytes, while 756 brings back none, not
            // the 720 that would fit.
            const size_t fits = reported <= mine.size() ? reported : 0;
            std::vector<uint8_t> want(mine.size(), 0);
            std::copy(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(fits), want.begin());
            EXPECT_EQ(mine, want);
            // The full 720 bytes are compared in both runs: with only 108 reported, the records
            // written beyond them are in the block as well.
            EXPECT_EQ(0, memcmp(allocated.shm.buffer, records.data(), mine.size()));
            TEEC_ReleaseSharedMemory(&registered.shm);
            TEEC_ReleaseSharedMemory(&allocated.shm);
        });
    }
}

// Allocation and registration fail as asked (the nth call), making no block.
TEST(SharedMemory, FailuresAsAsked) {
    vt::Fresh([] {
        Client client;
        client.Open();
        // Throws away the lines for the context and session, so the text compared at the end
        // starts with the first allocation.
        vt::TakeTranscript();
        // The third argument picks the call that fails, counted separately for each kind: the
        // first allocation here, the second registration below.
        ASSERT_EQ(tee_sim_fail(TEE_SIM_ALLOCATE_SHARED_MEMORY, 0, 1, TEEC_ERROR_OUT_OF_MEMORY), 0);
        ASSERT_EQ(tee_sim_fail(TEE_SIM_REGISTER_SHARED_MEMORY, 0, 2, TEEC_ERROR_GENERIC), 0);
        std::vector<uint8_t> mine(64);
        Block a;
        EXPECT_EQ(a.Allocate(&client.ctx), TEEC_ERROR_OUT_OF_MEMORY);
        // The same block is used again. Had the failed call left it live, this would be an
        // allocation over a live block and stop the program.
        EXPECT_EQ(a.Allocate(&client.ctx), TEEC_SUCCESS);
        Block r1;
        Block r2;
        // Both blocks describe the same memory, so the second registration is as valid as the
        // first and fails only because it was asked to.
        for (Block *b : {&r1, &r2}) {
            b->shm.buffer = mine.data();
            b->shm.size = mine.size();
            b->shm.flags = TEEC_MEM_INPUT;
        }
        EXPECT_EQ(TEEC_RegisterSharedMemory(&client.ctx, &r1.shm), TEEC_SUCCESS);
        EXPECT_EQ(TEEC_RegisterSharedMemory(&client.ctx, &r2.shm), TEEC_ERROR_GENERIC);
        // Only the two blocks that were made are released; r2 never was, and releasing it would be
        // a misuse.
        TEEC_ReleaseSharedMemory(&a.shm);
        TEEC_ReleaseSharedMemory(&r1.shm);
        EXPECT_TEXT(vt::TakeTranscript(), std::string("alloc 720 flags=0x2 = TEEC_ERROR_OUT_OF_MEMORY\n"
                                                      "alloc 720 flags=0x2 = TEEC_SUCCESS\n"
                                                      "register 64 flags=0x1 = TEEC_SUCCESS\n"
                                                      "register 64 flags=0x1 = TEEC_ERROR_GENERIC\n"
                                                      "release\nrelease\n"));
    });
}

// --- what is not offered ---------------------------------------------------

// Cancellation does nothing (every operation has ended when its call
// returns); what is no parameter type is refused.
TEST(NotOffered, CancellationAndUnknownTypes) {
    vt::Fresh([] {
        Client client;
        client.Open();
        // These values lie in the gaps of the standard's numbering: between the value types and
        // the temporary references, and between those and the registered ones.
        for (const uint32_t type : {0x4u, 0x8u, 0x9u, 0xBu}) {
            SCOPED_TRACE(type);
            TEEC_Operation op;
            memset(&op, 0, sizeof op);
            op.paramTypes = TEEC_PARAM_TYPES(type, TEEC_NONE, TEEC_NONE, TEEC_NONE);
            uint32_t origin = 0;
            EXPECT_EQ(TEEC_InvokeCommand(&client.session, TA_CMD_UNLOCK_AV_BUFFER, &op, &origin),
                      TEEC_ERROR_BAD_PARAMETERS);
            EXPECT_EQ(origin, TEEC_ORIGIN_API);
            // The call has already returned, so there is nothing left to cancel; this must neither
            // crash nor disturb the session.
            TEEC_RequestCancellation(&op);
        }
        // The client refused all four, so the trusted application counted none, and the session
        // still works afterwards.
        EXPECT_EQ(taState().bad_parameters, 0u);
        EXPECT_EQ(client.Unlock(), TEEC_SUCCESS);
    });
}

// --- the context names each kind of client accepts ---------------------------

struct NameCase {
    // The kind of client simulated; the same name can be accepted by one and refused by the other,
    // so a case is the pair of both.
    TeeSimClientMode mode;
    const char *name; // nullptr: NULL
    TEEC_Result result;
};

// The upstream client knows one name and NULL as its default. The name with an added 2 shows that
// the whole string is compared and not just its beginning.
const NameCase kNames[] = {
    {TEE_SIM_CLIENT_FIRST_GENERATION, "opteearmtz00", TEEC_SUCCESS},
    {TEE_SIM_CLIENT_FIRST_GENERATION, "optee-tz", TEEC_SUCCESS},
    {TEE_SIM_CLIENT_FIRST_GENERATION, nullptr, TEEC_SUCCESS},
    {TEE_SIM_CLIENT_FIRST_GENERATION, "", TEEC_SUCCESS},
    {TEE_SIM_CLIENT_UPSTREAM, "opteearmtz00", TEEC_ERROR_ITEM_NOT_FOUND},
    {TEE_SIM_CLIENT_UPSTREAM, "optee-tz", TEEC_SUCCESS},
    {TEE_SIM_CLIENT_UPSTREAM, nullptr, TEEC_SUCCESS},
    {TEE_SIM_CLIENT_UPSTREAM, "", TEEC_ERROR_ITEM_NOT_FOUND},
    {TEE_SIM_CLIENT_UPSTREAM, "optee-tz2", TEEC_ERROR_ITEM_NOT_FOUND},
};

class ContextName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ContextName, AcceptedAsTheClientWould) {
    const NameCase c = GetParam();
    vt::Fresh([&] {
        // Must come before TEEC_InitializeContext, which is where the name is judged.
        tee_sim_set_client_mode(c.mode);
        TEEC_Context ctx;
        memset(&ctx, 0, sizeof ctx);
        EXPECT_EQ(TEEC_InitializeContext(c.name, &ctx), c.result);
        // A refused name must leave no context behind.
        EXPECT_EQ(tee_sim_open_contexts(), c.result == TEEC_SUCCESS ? 1u : 0u);
        // The record keeps a NULL name distinct from a string, so tests can see which of the two a
        // caller passed.
        EXPECT_EQ(lastCall().name_null, c.name == nullptr ? 1u : 0u);
        // After a refusal the context is not initialised, and finalizing it would stop the
        // program.
        if (c.result == TEEC_SUCCESS) {
            TEEC_FinalizeContext(&ctx);
        }
    });
}

// Names are built here and not by vt::CaseName because name may be NULL, may hold characters gtest
// does not allow, and occurs under both modes.
INSTANTIATE_TEST_SUITE_P(Clients, ContextName, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase> &i) {
                             // The mode comes first and keeps the tests apart where both kinds of
                             // client are given the same name.
                             std::string n =
                                 i.param.mode == TEE_SIM_CLIENT_UPSTREAM ? "Upstream_" : "FirstGeneration_";
                             if (i.param.name == nullptr) {
                                 return n + "Null";
                             }
                             if (*i.param.name == '\0') {
                                 return n + "Empty";
                             }
                             for (const char *p = i.param.name; *p != '\0'; ++p) {
                                 // Turns optee-tz into optee_tz, since gtest allows only letters,
                                 // digits and underscores. The cast is needed because isalnum is
                                 // undefined for negative values, which a plain char can hold.
                                 n += isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                             }
                             return n;
                         });

} // namespace
