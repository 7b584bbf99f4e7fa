// SPDX-License-Identifier: BSD-2-Clause
// The real TEE client (Debian's OP-TEE client: 3.19 in Debian 12, 4.5 in 13) over the stand-in
// driver: what the client does at the kernel's interface, which the
// library relies on, and the driver's own checks, as the kernel makes them.
// Built only over a real client (VARNOK_TEE_DRIVER_STAND_IN).
#include <errno.h>
#include <fcntl.h>
#include <linux/tee.h>
#include <regex.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_drv_sim.h"

namespace {

// Runs the TEE client library against a simulated /dev/tee0 and compares its results, its printed
// output and the driver's transcript with fixed expectations. The first tests go through the TEEC_
// calls, from context to session to an invoke with temporary buffers, while the last one issues
// the ioctls itself, so that the driver's argument checks are met without the client in between.
// The test bodies run inside vt::Fresh and share the driver's state: its records, its capability
// bits and its counts of open contexts, open sessions and live shared memory. Order matters,
// because those counts are read after particular closes and the transcript keeps growing until it
// is cleared.
const TEEC_UUID kSvp = TA_SVP_UUID;

// Asked at run time, so that the memory tests choose their expectations by what the driver
// reports.
bool regReported() { return (tee_drv_caps() & TEE_GEN_CAP_REG_MEM) != 0u; }

// The driver's records since the last take, of the given kind.
std::vector<TeeDrvRecord> calls(TeeDrvCall kind) {
    // The records are copied in transcript order, so index 0 is the earliest call of that kind.
    // Nothing is cleared here: asking twice gives the same records again, which the context test
    // relies on.
    std::vector<TeeDrvRecord> out;
    for (size_t i = 0; i < tee_drv_transcript_size(); ++i) {
        if (tee_drv_transcript(i)->call == kind) {
            out.push_back(*tee_drv_transcript(i));
        }
    }
    return out;
}

// Whether text is made of lines each matching pattern (POSIX extended).
bool linesMatch(const std::string &text, const std::string &pattern, size_t lines) {
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + "\n){" + std::to_string(lines) + "}$").c_str(), REG_EXTENDED) != 0) {
        // A pattern that does not compile counts as no match, and re is not freed because regfree
        // is only for a compiled expression.
        return false;
    }
    const bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// Called inside the vt::Fresh body, so that it gives the pid of the process in which the client
// prints its message.
std::string pidText() { return std::to_string(getpid()); }

// ---- InitializeContext ----

struct NameCase {
    // Becomes part of the test's name, so it must be unique within the suite and made of
    // characters GoogleTest accepts there.
    const char *label;
    const char *name; // nullptr: NULL
    TEEC_Result result;
};

class ContextName : public ::testing::TestWithParam<NameCase> {};

// Only NULL and "optee-tz" are known; a name the client does not know is
// refused after opening /dev/tee0 and asking its version, and the device
// is closed again.
TEST_P(ContextName, IsRefusedAfterTheVersionOrAccepted) {
    const NameCase c = GetParam();
    vt::Fresh([c] {
        TEEC_Context ctx;
        EXPECT_EQ(TEEC_InitializeContext(c.name, &ctx), c.result);
        const std::vector<TeeDrvRecord> opens = calls(TEE_DRV_OPEN);
        // Fatal, because opens[0] is read next and must exist.
        ASSERT_FALSE(opens.empty());
        EXPECT_EQ(opens[0].device, 0u);
        EXPECT_EQ(opens[0].error, 0);
        // One version query although several devices may be tried: only a device that opened can
        // be asked. The context number then ties the query to the descriptor from the first open.
        ASSERT_EQ(calls(TEE_DRV_VERSION).size(), 1u);
        EXPECT_EQ(calls(TEE_DRV_VERSION)[0].context, opens[0].context);
        if (c.result == TEEC_SUCCESS) {
            // The context is finalised in this branch alone, since a refused initialisation leaves
            // nothing in ctx to finalise.
            EXPECT_EQ(tee_drv_open_contexts(), 1u);
            TEEC_FinalizeContext(&ctx);
        } else {
            // Refused: closed at once, and every other device number tried.
            EXPECT_EQ(calls(TEE_DRV_CLOSE).size(), 1u);
            // Ten attempts against a single version query: /dev/tee0 opened, and the other nine
            // gave no device to ask.
            EXPECT_EQ(opens.size(), 10u);
        }
        EXPECT_EQ(tee_drv_open_contexts(), 0u);
        EXPECT_EQ(vt::TakeStdout(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Names, ContextName,
    ::testing::Values(NameCase{"FirstGenerationName", "opteearmtz00", TEEC_ERROR_ITEM_NOT_FOUND},
                      NameCase{"Null", nullptr, TEEC_SUCCESS}, NameCase{"OpteeTz", "optee-tz", TEEC_SUCCESS},
                      NameCase{"Empty", "", TEEC_ERROR_ITEM_NOT_FOUND}),
    [](const ::testing::TestParamInfo<NameCase> &i) { return std::string(i.param.label); });

struct BelowCase {
    const char *label;
    TeeDrvCall call; // TEE_DRV_OPEN or TEE_DRV_VERSION fails, or 0: another implementation
    // The errno the chosen call fails with. It is not used when call is 0, because then no call
    // fails and only the implementation id changes.
    int error;
    const char *name;
    TEEC_Result result;
};

class FailureBelow : public ::testing::TestWithParam<BelowCase> {};

// Whatever goes wrong below it, the client answers ITEM_NOT_FOUND; a
// failed version ioctl is said on standard output, once for the one
// device there is. The implementation is only checked for a name: NULL
// takes whatever TEE answers.
TEST_P(FailureBelow, InitializeContextAnswersItemNotFound) {
    const BelowCase c = GetParam();
    vt::Fresh([c] {
        if (c.call == 0) {
            tee_drv_set_impl_id(TEE_IMPL_ID_AMDTEE);
        } else {
            // Fatal, because without the planned failure the client would run undisturbed and the
            // checks below would say nothing about it.
            ASSERT_EQ(tee_drv_fail(c.call, 0, 0, c.error), 0);
        }
        TEEC_Context ctx;
        EXPECT_EQ(TEEC_InitializeContext(c.name, &ctx), c.result);
        if (c.result == TEEC_SUCCESS) {
            TEEC_FinalizeContext(&ctx);
        }
        EXPECT_EQ(tee_drv_open_contexts(), 0u);
        const std::string out = vt::TakeStdout();
        if (c.call == TEE_DRV_VERSION) {
            // The brackets are escaped because this is a regular expression, and the source line
            // number is left open so that the match does not depend on where the client's message
            // stands in its code.
            EXPECT_TRUE(linesMatch(
                out, "ERR \\[" + pidText() + "\\] TEEC:teec_open_dev:[0-9]+: TEE_IOC_VERSION failed", 1))
                << out;
        } else {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(vt::TakeStderr(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Below, FailureBelow,
    ::testing::Values(
        BelowCase{"NoDevice", TEE_DRV_OPEN, ENOENT, nullptr, TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"OpenRefused", TEE_DRV_OPEN, EACCES, nullptr, TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"DeviceBusy", TEE_DRV_OPEN, EBUSY, nullptr, TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"VersionFails", TEE_DRV_VERSION, EIO, nullptr, TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"VersionInvalid", TEE_DRV_VERSION, EINVAL, nullptr, TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"NamedVersionFails", TEE_DRV_VERSION, EIO, "optee-tz", TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"AnotherImplementationNamed", static_cast<TeeDrvCall>(0), 0, "optee-tz",
                  TEEC_ERROR_ITEM_NOT_FOUND},
        BelowCase{"AnotherImplementationForNull", static_cast<TeeDrvCall>(0), 0, nullptr, TEEC_SUCCESS}),
    [](const ::testing::TestParamInfo<BelowCase> &i) { return std::string(i.param.label); });

// ---- sessions ----

struct Open {
    TEEC_Context ctx;
    // The client's session holds a pointer to its context, so an Open is passed by reference and
    // must stay in place while the session is in use.
    TEEC_Session session;
};

// Returns void because the ASSERT_ macros need that. Both steps must succeed before o can be used,
// and the caller closes the session first and finalises the context after it.
void openSession(Open &o) {
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &o.ctx), TEEC_SUCCESS);
    uint32_t origin = 0;
    ASSERT_EQ(TEEC_OpenSession(&o.ctx, &o.session, &kSvp, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin),
              TEEC_SUCCESS);
}

// An open without an operation sends four parameters, all NONE.
TEST(RealClientSession, OpenWithoutOperationSendsFourNoneParameters) {
    vt::Fresh([] {
        Open o;
        openSession(o);
        const std::vector<TeeDrvRecord> opens = calls(TEE_DRV_OPEN_SESSION);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].num_params, 4u);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(opens[0].attr[i], static_cast<uint64_t>(TEE_IOCTL_PARAM_ATTR_TYPE_NONE)) << i;
        }
        EXPECT_EQ(opens[0].login, static_cast<uint32_t>(TEE_IOCTL_LOGIN_PUBLIC));
        // The first session of a fresh driver gets id 1. The close messages expected in the next
        // test, ending in 0x1, depend on the same numbering.
        EXPECT_EQ(opens[0].session, 1u);
        TEEC_CloseSession(&o.session);
        TEEC_FinalizeContext(&o.ctx);
        EXPECT_EQ(vt::TakeStdout(), "");
    });
}

// A second close, or one after the context is finalised, is refused by
// the kernel and said on standard output; nothing stops the program.
TEST(RealClientSession, CloseAgainOrAfterFinalizeSaysSoOnStandardOutput) {
    vt::Fresh([] {
        const std::string line =
            "ERR \\[" + pidText() + "\\] TEEC:TEEC_CloseSession:[0-9]+: Failed to close session 0x1";
        Open o;
        openSession(o);
        TEEC_CloseSession(&o.session);
        // Taking the output also empties it, so each later take holds only what was printed since.
        // The first close is silent, and each of the two closes after it must give exactly one
        // line.
        EXPECT_EQ(vt::TakeStdout(), "");
        TEEC_CloseSession(&o.session);
        const std::string again = vt::TakeStdout();
        EXPECT_TRUE(linesMatch(again, line, 1)) << again;
        TEEC_FinalizeContext(&o.ctx);
        // The context's descriptor is closed by now, but o is still in scope, so the client still
        // finds the session id it names in the message.
        TEEC_CloseSession(&o.session);
        const std::string after = vt::TakeStdout();
        EXPECT_TRUE(linesMatch(after, line, 1)) << after;
        EXPECT_EQ(vt::TakeStderr(), "");
    });
}

// ---- temporary references ----

TEEC_Result invoke258(Open &o, std::vector<uint8_t> &in, std::vector<uint8_t> &out, size_t *outSize,
                      uint32_t *origin) {
    TEEC_Operation op = vt::Decrypt258Operation(in, out);
    const TEEC_Result r = TEEC_InvokeCommand(&o.session, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, &op, origin);
    *outSize = op.params[2].tmpref.size;
    return r;
}

// With TEE_GEN_CAP_REG_MEM the client registers the caller's buffers;
// without it, it allocates shared memory, maps it and copies.
TEST(RealClientMemory, RegistersTheCallersBuffersOrCopiesThroughSharedMemory) {
    vt::Fresh([] {
        Open o;
        openSession(o);
        // Drops the records made while opening the session, so that the counts below belong to
        // this one invoke.
        tee_drv_clear_transcript();
        std::vector<uint8_t> in(100, 7);
        std::vector<uint8_t> out(static_cast<size_t>(TA_PROFILE_BUFFER_SIZE), 0x55);
        size_t outSize = 0;
        uint32_t origin = 0;
        EXPECT_EQ(invoke258(o, in, out, &outSize, &origin), TEEC_SUCCESS);
        const std::vector<TeeDrvRecord> reg = calls(TEE_DRV_SHM_REGISTER);
        const std::vector<TeeDrvRecord> alloc = calls(TEE_DRV_SHM_ALLOC);
        const std::vector<TeeDrvRecord> inv = calls(TEE_DRV_INVOKE);
        ASSERT_EQ(inv.size(), 1u);
        if (regReported()) {
            ASSERT_EQ(reg.size(), 2u);
            EXPECT_EQ(alloc.size(), 0u);
            // Parameters are handled in order and parameter 0 is a value, so the first
            // registration is the input and the second the output. The memory array is indexed by
            // parameter, hence 1 and 2 there.
            EXPECT_EQ(reg[0].address, in.data());
            EXPECT_EQ(reg[1].address, out.data());
            EXPECT_EQ(inv[0].memory[1], in.data());
            EXPECT_EQ(inv[0].memory[2], out.data());
        } else {
            EXPECT_EQ(reg.size(), 0u);
            ASSERT_EQ(alloc.size(), 2u);
            EXPECT_EQ(alloc[0].size, in.size());
            EXPECT_EQ(alloc[1].size, out.size());
            // The driver saw the client's shared memory and not the caller's buffer, which shows
            // that the data was copied.
            EXPECT_NE(inv[0].memory[1], in.data());
        }
        TEEC_CloseSession(&o.session);
        TEEC_FinalizeContext(&o.ctx);
        EXPECT_EQ(tee_drv_live_shm(), 0u); // released, descriptors and mappings
    });
}

// A trusted application answering success with a size beyond the buffer:
// the client keeps TEEC_SUCCESS, hands the size back and writes at most
// the buffer.
TEST(RealClientMemory, SizeReportedBeyondTheBufferKeepsSuccess) {
    vt::Fresh([] {
        // The list must encode to more bytes than TA_PROFILE_BUFFER_SIZE. The memcmp below reads a
        // full buffer's length from records, so shortening the list could make it read past the
        // end.
        const std::vector<uint8_t> records =
            vt::RecordBytes({{"a", 1},  {"b", 2},  {"c", 3},  {"d", 4},  {"e", 5},  {"f", 6},  {"g", 7},
                             {"h", 8},  {"i", 9},  {"j", 10}, {"k", 11}, {"l", 12}, {"m", 13}, {"n", 14},
                             {"o", 15}, {"p", 16}, {"q", 17}, {"r", 18}, {"s", 19}, {"t", 20}, {"u", 21}});
        vt::AnswerRaw(records, records.size());
        Open o;
        openSession(o);
        std::vector<uint8_t> in(100, 7);
        std::vector<uint8_t> out(static_cast<size_t>(TA_PROFILE_BUFFER_SIZE) + 64u,
                                 0xEE); // room to see a write beyond
        std::vector<uint8_t> buffer(out.begin(),
                                    out.begin() + static_cast<std::ptrdiff_t>(TA_PROFILE_BUFFER_SIZE));
        size_t outSize = 0;
        uint32_t origin = 0;
        EXPECT_EQ(invoke258(o, in, buffer, &outSize, &origin), TEEC_SUCCESS);
        EXPECT_EQ(origin, static_cast<uint32_t>(TEEC_ORIGIN_TRUSTED_APP));
        // The size handed back is the full one even though only a buffer's worth was written, so
        // code using this result must compare it with its own capacity before reading that many
        // bytes.
        EXPECT_EQ(outSize, records.size());
        EXPECT_EQ(0, memcmp(buffer.data(), records.data(), buffer.size()));
        TEEC_CloseSession(&o.session);
        TEEC_FinalizeContext(&o.ctx);
    });
}

// A block allocated once is one shared-memory object for every command that
// names it (the client registers it with TEE_GEN_CAP_REG_MEM, allocates it
// from the pool without): per command only the temporary reference makes
// one. The trusted application sees an output memory reference and writes
// the block itself. What the block's flags lack, or what leaves it, the
// client refuses.
TEST(RealClientMemory, AnAllocatedBlockIsOneObjectForEveryCommand) {
    vt::Fresh([] {
        const size_t kRecords = static_cast<size_t>(TA_PROFILE_BUFFER_SIZE);
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        Open o;
        openSession(o);
        tee_drv_clear_transcript();
        TEEC_SharedMemory block;
        memset(&block, 0, sizeof block);
        block.size = kRecords;
        block.flags = TEEC_MEM_OUTPUT;
        ASSERT_EQ(TEEC_AllocateSharedMemory(&o.ctx, &block), TEEC_SUCCESS);
        ASSERT_NE(block.buffer, nullptr);
        const TeeDrvCall made = regReported() ? TEE_DRV_SHM_REGISTER : TEE_DRV_SHM_ALLOC;
        EXPECT_EQ(calls(made).size(), 1u);
        EXPECT_EQ(tee_drv_live_shm(), 1u);
        std::vector<uint8_t> in(100, 7);
        const auto send = [&](TEEC_SharedMemory *parent, size_t offset, size_t size, size_t *back) {
            TEEC_Operation op;
            memset(&op, 0, sizeof op);
            op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT,
                                             TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE);
            op.params[0].value.a = 1;
            op.params[0].value.b = static_cast<uint32_t>(in.size());
            op.params[1].tmpref.buffer = in.data();
            op.params[1].tmpref.size = in.size();
            op.params[2].memref.parent = parent;
            op.params[2].memref.offset = offset;
            op.params[2].memref.size = size;
            uint32_t origin = 0;
            const TEEC_Result r =
                TEEC_InvokeCommand(&o.session, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, &op, &origin);
            *back = op.params[2].memref.size;
            return r;
        };
        for (int i = 0; i < 3; ++i) {
            size_t back = 0;
            EXPECT_EQ(send(&block, 0, kRecords, &back), TEEC_SUCCESS);
            EXPECT_EQ(back, 108u);
        }
        const std::vector<TeeDrvRecord> inv = calls(TEE_DRV_INVOKE);
        ASSERT_EQ(inv.size(), 3u);
        EXPECT_EQ(inv[2].attr[2], static_cast<uint64_t>(TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_OUTPUT));
        EXPECT_EQ(inv[2].b[2], static_cast<uint64_t>(TA_PROFILE_BUFFER_SIZE));
        EXPECT_EQ(calls(TEE_DRV_SHM_REGISTER).size() + calls(TEE_DRV_SHM_ALLOC).size(), 4u);
        const std::vector<uint8_t> xyz = vt::RecordBytes({{"X", 5}, {"Y", 12}, {"Z", 13}});
        EXPECT_EQ(0, memcmp(block.buffer, xyz.data(), xyz.size()));
        SvpTaSimState s;
        svp_ta_sim_state(&s);
        EXPECT_EQ(s.bad_parameters, 0u); // it saw 0x651
        // Beyond the block.
        size_t back = 0;
        EXPECT_EQ(send(&block, 1, kRecords, &back), TEEC_ERROR_BAD_PARAMETERS);
        // A direction the block's flags lack.
        TEEC_SharedMemory input;
        memset(&input, 0, sizeof input);
        input.size = kRecords;
        input.flags = TEEC_MEM_INPUT;
        ASSERT_EQ(TEEC_AllocateSharedMemory(&o.ctx, &input), TEEC_SUCCESS);
        EXPECT_EQ(send(&input, 0, kRecords, &back), TEEC_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(calls(TEE_DRV_INVOKE).size(), 3u); // neither reached the kernel
        TEEC_ReleaseSharedMemory(&input);
        TEEC_ReleaseSharedMemory(&block);
        EXPECT_EQ(tee_drv_live_shm(), 0u);
        TEEC_CloseSession(&o.session);
        TEEC_FinalizeContext(&o.ctx);
        EXPECT_EQ(vt::TakeStdout(), "");
    });
}

// ---- the driver's checks, at the ioctl ----

struct Raw {
    // Nothing closes this on destruction: the test closes each descriptor itself. Copies share the
    // descriptor, so it is closed once for all of them.
    int fd = -1;
    uint32_t session = 0;
};

// An argument followed by four parameters, as the client sends it.
template <typename Arg> struct WithParams {
    // The kernel's structures end in an array of unknown length, so argument and parameters are
    // laid out by hand in one block, aligned for their 64-bit fields. An invoke argument of 24
    // bytes and four parameters of 32 make 152.
    alignas(8) unsigned char bytes[sizeof(Arg) + 4 * sizeof(tee_ioctl_param)];
    Arg arg() const {
        Arg a;
        memcpy(&a, bytes, sizeof a);
        return a;
    }
    void set(const Arg &a) { memcpy(bytes, &a, sizeof a); }
    void param(unsigned i, const tee_ioctl_param &p) {
        // Parameter i follows the argument directly: for an invoke, parameter 1 starts at 24 + 32
        // = 56. There is room for i from 0 to 3, and i is not checked.
        memcpy(bytes + sizeof(Arg) + i * sizeof p, &p, sizeof p);
    }
};
using OpenArg = WithParams<tee_ioctl_open_session_arg>;
using InvokeArg = WithParams<tee_ioctl_invoke_arg>;

// Going through uint32_t prevents sign extension: -1 becomes 0xffffffff and not 64 set bits.
__u64 idOf(int32_t id) { return static_cast<__u64>(static_cast<uint32_t>(id)); }

// Writes the three integer fields with the highest byte first, whatever the host's byte order, as
// the driver interface expects a UUID. A timeLow of 0x12345678 gives 12 34 56 78. The last eight
// are bytes already and are copied as they are.
uint8_t *svpUuidBytes(uint8_t b[16]) {
    b[0] = static_cast<uint8_t>(kSvp.timeLow >> 24);
    b[1] = static_cast<uint8_t>(kSvp.timeLow >> 16);
    b[2] = static_cast<uint8_t>(kSvp.timeLow >> 8);
    b[3] = static_cast<uint8_t>(kSvp.timeLow);
    b[4] = static_cast<uint8_t>(kSvp.timeMid >> 8);
    b[5] = static_cast<uint8_t>(kSvp.timeMid);
    b[6] = static_cast<uint8_t>(kSvp.timeHiAndVersion >> 8);
    b[7] = static_cast<uint8_t>(kSvp.timeHiAndVersion);
    memcpy(b + 8, kSvp.clockSeqAndNode, 8);
    return b;
}

Raw rawSession() {
    Raw r;
    r.fd = open("/dev/tee0", O_RDWR);
    // EXPECT_ and not ASSERT_, because a fatal check cannot be used in a function that returns a
    // value.
    EXPECT_GE(r.fd, 0);
    OpenArg a;
    memset(&a, 0, sizeof a);
    tee_ioctl_open_session_arg arg;
    memset(&arg, 0, sizeof arg);
    svpUuidBytes(arg.uuid);
    // Must agree with the length passed in buf, which covers four parameters. They stay zero,
    // which means type NONE.
    arg.num_params = 4;
    a.set(arg);
    tee_ioctl_buf_data buf{reinterpret_cast<uintptr_t>(a.bytes), sizeof a.bytes};
    EXPECT_EQ(ioctl(r.fd, TEE_IOC_OPEN_SESSION, &buf), 0);
    // The answer is written into a.bytes and not into arg, so it is read back through a.arg(). The
    // ioctl's 0 says only that the call went through; the result of opening the session is in ret.
    EXPECT_EQ(a.arg().ret, 0u);
    r.session = a.arg().session;
    return r;
}

int allocShm(int fd, uint64_t size, int32_t *id) {
    tee_ioctl_shm_alloc_data d{size, 0, 0};
    // One call gives two handles: the returned descriptor, for mapping and closing, and the id,
    // for naming the object in a parameter.
    const int shmFd = ioctl(fd, TEE_IOC_SHM_ALLOC, &d);
    *id = d.id;
    return shmFd;
}

// An invoke of 254 (no parameters needed) with parameter 0 as given.
int invokeWith(const Raw &r, const tee_ioctl_param &p0, size_t len = sizeof(InvokeArg), uint32_t num = 4) {
    InvokeArg a;
    memset(&a, 0, sizeof a);
    tee_ioctl_invoke_arg arg;
    memset(&arg, 0, sizeof arg);
    arg.func = TA_CMD_UNLOCK_AV_BUFFER;
    arg.session = r.session;
    // num and len can be set apart from each other, so that a case can make them disagree. The
    // block itself keeps its full size, so a smaller len still lies within it.
    arg.num_params = num;
    a.set(arg);
    a.param(0, p0);
    tee_ioctl_buf_data buf{reinterpret_cast<uintptr_t>(a.bytes), len};
    errno = 0;
    // Gives 0 or the errno of the ioctl. What the trusted application answered, in ret, is not
    // looked at, since the cases concern the driver's checks.
    return ioctl(r.fd, TEE_IOC_INVOKE, &buf) == 0 ? 0 : errno;
}

TEST(DriverChecks, RefusesWhatTheKernelRefuses) {
    vt::Fresh([] {
        const Raw r = rawSession();
        // A second descriptor is a second context, which supplies an object and a session that are
        // valid but not on r.
        const Raw other = rawSession();
        int32_t id = 0;
        const int shmFd = allocShm(r.fd, 100, &id);
        ASSERT_GE(shmFd, 0);
        int32_t otherId = 0;
        const int otherFd = allocShm(other.fd, 100, &otherId);
        ASSERT_GE(otherFd, 0);
        const uint64_t memIn = TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INPUT;
        struct Case {
            const char *what;
            tee_ioctl_param p0;
            size_t len;
            uint32_t num;
            int error;
        };
        // For a memory reference the three numbers after the attribute are offset, size and id.
        // The object has 100 bytes: 40 + 60 just fits and 40 + 61 = 101 does not. ~0ull + 2 wraps
        // to 1, which would pass if only the sum were compared with the size. A num of 3 describes
        // 24 + 3 * 32 = 120 bytes against the 152 passed.
        const Case cases[] = {
            {"the object itself", {memIn, 0, 100, idOf(id)}, sizeof(InvokeArg), 4, 0},
            {"inside the object", {memIn, 40, 60, idOf(id)}, sizeof(InvokeArg), 4, 0},
            {"one byte beyond", {memIn, 40, 61, idOf(id)}, sizeof(InvokeArg), 4, EINVAL},
            {"offset plus size wraps", {memIn, ~0ull, 2, idOf(id)}, sizeof(InvokeArg), 4, EINVAL},
            {"another context's id", {memIn, 0, 10, idOf(otherId)}, sizeof(InvokeArg), 4, EINVAL},
            {"an unknown id", {memIn, 0, 10, 999}, sizeof(InvokeArg), 4, EINVAL},
            {"an attribute outside the mask", {0x200 | memIn, 0, 10, idOf(id)}, sizeof(InvokeArg), 4, EINVAL},
            {"an unknown type", {4, 0, 0, 0}, sizeof(InvokeArg), 4, EINVAL},
            {"length below the argument", {0, 0, 0, 0}, sizeof(tee_ioctl_invoke_arg) - 1, 0, EINVAL},
            {"num_params not matching the length", {0, 0, 0, 0}, sizeof(InvokeArg), 3, EINVAL},
            {"a meta value", {TEE_IOCTL_PARAM_ATTR_META | 1u, 1, 2, 3}, sizeof(InvokeArg), 4, 0},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(invokeWith(r, c.p0, c.len, c.num), c.error) << c.what;
        }
        // A NULL reference only with the capability.
        const tee_ioctl_param null = {memIn, 0, 0, TEE_MEMREF_NULL};
        const bool nullOk = (tee_drv_caps() & TEE_GEN_CAP_MEMREF_NULL) != 0u;
        EXPECT_EQ(invokeWith(r, null), nullOk ? 0 : EINVAL);
        // An argument that cannot be read.
        EXPECT_EQ(ioctl(r.fd, TEE_IOC_INVOKE, nullptr), -1);
        EXPECT_EQ(errno, EFAULT);
        // Here the outer structure can be read but the address inside it cannot, so the failure
        // comes one step later than with the null pointer above.
        tee_ioctl_buf_data wild{0x10, sizeof(InvokeArg)};
        EXPECT_EQ(ioctl(r.fd, TEE_IOC_INVOKE, &wild), -1);
        EXPECT_EQ(errno, EFAULT);
        // A session of another context, and nonzero flags.
        Raw cross = other;
        cross.fd = r.fd;
        cross.session = other.session;
        // The session is still open, but on the other descriptor, so its id is refused on this
        // one.
        EXPECT_EQ(invokeWith(cross, tee_ioctl_param{0, 0, 0, 0}), EINVAL);
        // The fields are size, flags and id, so the size is the same as before and only the flags
        // of 1 can cause the refusal.
        tee_ioctl_shm_alloc_data flagged{100, 1, 0};
        EXPECT_EQ(ioctl(r.fd, TEE_IOC_SHM_ALLOC, &flagged), -1);
        EXPECT_EQ(errno, EINVAL);
        // The object maps at offset 0, no larger than its pages.
        const long page = sysconf(_SC_PAGESIZE);
        // The 100 bytes occupy one whole page, so mapping a page is accepted, while two pages go
        // beyond the object.
        void *m = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, shmFd, 0);
        EXPECT_NE(m, MAP_FAILED);
        EXPECT_EQ(mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ, MAP_SHARED, otherFd, 0),
                  MAP_FAILED);
        // Closed before unmapping on purpose: the mapping alone must keep the object alive, so the
        // count stays at 2 until munmap. The refused mapping of the other object left no
        // reference, so closing its descriptor is enough to free it.
        close(shmFd);
        EXPECT_EQ(tee_drv_live_shm(), 2u); // mapped: still alive
        EXPECT_EQ(munmap(m, static_cast<size_t>(page)), 0);
        EXPECT_EQ(tee_drv_live_shm(), 1u);
        close(otherFd);
        EXPECT_EQ(tee_drv_live_shm(), 0u);
        // Registration only with the capability.
        std::vector<uint8_t> mine(64);
        // The driver is given the address of memory owned by this vector, so the vector has to
        // outlive the registration, which ends when regFd is closed.
        tee_ioctl_shm_register_data reg{reinterpret_cast<uintptr_t>(mine.data()), mine.size(), 0, 0};
        const int regFd = ioctl(r.fd, TEE_IOC_SHM_REGISTER, &reg);
        if (regReported()) {
            EXPECT_GE(regFd, 0);
            close(regFd);
        } else {
            EXPECT_EQ(regFd, -1);
            EXPECT_EQ(errno, EINVAL);
        }
        close(r.fd);
        close(other.fd);
        EXPECT_EQ(tee_drv_open_sessions(), 0u); // closing the device closed its sessions
    });
}

} // namespace
