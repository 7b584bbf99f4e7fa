// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's diagnoses, whole output compared: against the stand-in
// client in both modes with failures injected, and against scratch trees
// of a device's files (--root). Each case runs in a fresh child, since the
// stand-in's state is process-wide; its files lie in the case's folder.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor.h"
#include "harness.h"
#include "tee_sim.h"

#if VARNOK_DOCTOR_SHA256
#include <nettle/sha2.h>
#endif

namespace {

// Live runs read the case folder's own files, device nodes and processes.
const doctor::Setup kLive = {"Customer/OPTEE_UUID",
                             "Customer/varnok.ini",
                             "tmp/decrypt_profile.txt",
                             "opteearmtz00",
                             "lib",
                             "dev",
                             "proc",
                             true,
                             "sbin:usr/sbin",
                             "etc",
                             nullptr,
                             64,
                             nullptr};
// The same build on a board: its client is no stand-in.
const doctor::Setup kBoard = {"Customer/OPTEE_UUID",
                              "Customer/varnok.ini",
                              "tmp/decrypt_profile.txt",
                              "opteearmtz00",
                              "lib",
                              "dev",
                              "proc",
                              false,
                              "sbin:usr/sbin",
                              "etc",
                              nullptr,
                              64,
                              nullptr};
// A device's paths, looked for under --root.
const doctor::Setup kImage = {"/Customer/OPTEE_UUID",
                              "/Customer/varnok.ini",
                              "/tmp/decrypt_profile.txt",
                              "opteearmtz00",
                              "/lib",
                              "/dev",
                              "/proc",
                              true,
                              "/sbin:/usr/sbin",
                              "/etc",
                              nullptr,
                              64,
                              nullptr};

enum class Kind { File, Dir, Link, HardLink };

struct Entry {
    const char *path;
    Kind kind;
    std::string content; // a file's bytes, a link's target
};

std::string parentOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void makeFolders(const std::string &path) {
    if (path.empty()) {
        return;
    }
    makeFolders(parentOf(path));
    mkdir(path.c_str(), 0755);
}

void makeTree(const std::vector<Entry> &tree) {
    makeFolders("proc/1");
    vt::WriteFile("proc/1/comm", "init\n");
    for (const Entry &e : tree) {
        makeFolders(parentOf(e.path));
        switch (e.kind) {
        case Kind::File:
            vt::WriteFile(e.path, e.content);
            break;
        case Kind::Dir:
            makeFolders(e.path);
            break;
        case Kind::Link:
            ASSERT_EQ(symlink(e.content.c_str(), e.path), 0) << e.path << ": " << strerror(errno);
            break;
        case Kind::HardLink:
            ASSERT_EQ(link(e.content.c_str(), e.path), 0) << e.path << ": " << strerror(errno);
            break;
        }
    }
}

struct Outcome {
    int status;
    std::string out;
};

// Every FAIL and warn has its remedy, right under it (text) or in a field
// of its own (JSON); a remedy line never starts with a status word, so a
// look at the status column finds only checks.
void expectRemedies(const std::string &out) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(out.substr(at, nl - at));
    }
    const std::string remedy = "      remedy:     ";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        const bool flagged = l.rfind("FAIL  ", 0) == 0 || l.rfind("warn  ", 0) == 0;
        const bool json = l.rfind('{', 0) == 0;
        const bool jsonFlagged = json && (l.find("\"status\":\"FAIL\"") != std::string::npos ||
                                          l.find("\"status\":\"warn\"") != std::string::npos);
        if (flagged) {
            EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].rfind(remedy, 0) == 0)
                << "no remedy under: " << l;
        } else if (l.rfind(remedy, 0) == 0) {
            EXPECT_TRUE(i > 0 &&
                        (lines[i - 1].rfind("FAIL  ", 0) == 0 || lines[i - 1].rfind("warn  ", 0) == 0))
                << "a remedy under no FAIL or warn: " << l;
            EXPECT_GT(l.size(), remedy.size());
        }
        if (json) {
            EXPECT_EQ(l.find("\"remedy\":") != std::string::npos, jsonFlagged) << l;
        }
    }
}

Outcome runDoctor(const doctor::Setup &setup, const std::vector<std::string> &args) {
    std::vector<std::string> words = {"varnok-doctor"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    const int status = doctor::run(setup, static_cast<int>(words.size()), argv.data(), out);
    fclose(out);
    Outcome r{status, std::string(text, length)};
    free(text);
    expectRemedies(r.out);
    return r;
}

// Whatever the diagnosis, the doctor leaves the TEE as it found it.
void expectBalanced() {
    TeeSimBalance b;
    tee_sim_balance(&b);
    EXPECT_EQ(b.contexts_opened, b.contexts_closed);
    EXPECT_EQ(b.sessions_opened, b.sessions_closed);
    EXPECT_EQ(b.misuses, 0u);
}

struct Case {
    // cppcheck-suppress unusedStructMember ; read by the name generator, which cppcheck does not expand
    const char *name;
    const doctor::Setup *setup;
    std::vector<std::string> args;
    std::vector<Entry> tree;
    TeeSimClientMode client;
    std::function<void()> arm; // failures injected before the run
    int status;
    std::string out;
    const char *transcript; // the TEE calls made; nullptr: not compared
};

// The live TEE checks run in a child of the doctor's: it leaves what
// crossed the client API in a file for the case, and its balance.
const char kChildCalls[] = "tee-calls";
void childEnds() {
    vt::WriteFile(kChildCalls, vt::TakeTranscript());
    expectBalanced();
    vt::ExitChild(vt::ChildFailures() != 0 ? 1 : 0);
}

// Over Debian's real client (the stand-in driver below it) the doctor is
// built without the stand-in client (it cannot name the stand-in's mode), and
// what the driver sees is rendered as the client's transcript.
using vt::kOverRealClient;

// Below, with the texts it changes.
std::string upstreamView(const std::string &out);

void check(const Case &c) {
    vt::Fresh([&c] {
        makeTree(c.tree);
        tee_sim_set_client_mode(c.client);
        if (c.arm) {
            c.arm();
        }
        vt::TakeTranscript();
        doctor::Setup setup = *c.setup;
        setup.teeChildEnd = childEnds;
        const Outcome r = runDoctor(setup, c.args);
        EXPECT_EQ(r.out, kOverRealClient ? upstreamView(c.out) : c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(vt::TakeTranscript(), ""); // nothing in the doctor's own process
        if (c.transcript != nullptr) {
            EXPECT_EQ(vt::FileExists(kChildCalls) ? vt::ReadFile(kChildCalls) : "",
                      vt::KernelView(c.transcript));
        }
        expectBalanced();
    });
}

template <class T> std::string caseName(const ::testing::TestParamInfo<T> &info) { return info.param.name; }

constexpr auto kFirstGen = TEE_SIM_CLIENT_FIRST_GENERATION;
constexpr auto kUpstream = TEE_SIM_CLIENT_UPSTREAM;

void failOpen(TEEC_Result result, uint32_t origin) {
    tee_sim_fail_origin(TEE_SIM_OPEN_SESSION, 0, 0, result, origin);
}

// --- live, against the stand-in -------------------------------------------

// An answer as the doctor names it.
std::string resultName(TEEC_Result result) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", result);
    return std::string(tee_sim_result_name(result)) + " (0x" + hex + ")";
}

// The remedy line under a FAIL or a warning.
std::string rem(const std::string &text) { return "      remedy:     " + text + "\n"; }
const std::string kAsInDefault =
    ", as in 79f0049a-4098-8642-ab92e65be0885f95 (the default UUID in the file's form)";

// Trusted applications' files in OP-TEE's signed layout, made here: the
// 20-byte header (magic "HSTO", image type, image size, algorithm, digest
// size, signature size), the SHA-256 digest, a signature of random bytes
// (the doctor never checks it: that needs the secure OS's key), for types 1
// and 2 the UUID and version, for type 2 the encryption header, IV and tag,
// then the image. The digest covers all but itself and the signature.
std::string le32(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
            static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string sha256(const std::string &data) {
    unsigned char out[32] = {};
#if VARNOK_DOCTOR_SHA256
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t *>(data.data()));
    sha256_digest(&ctx, sizeof out, out);
#else
    static_cast<void>(data); // no digest to make: the doctor checks none
#endif
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

// The default UUID's 16 octets, in RFC 4122 order.
const std::string kTaUuidOctets("\x79\xf0\x04\x9a\x40\x98\x86\x42\xab\x92\xe6\x5b\xe0\x88\x5f\x95", 16);

std::string makeTa(uint32_t type, const std::string &image, uint16_t sigSize = 256,
                   uint32_t algo = 0x70414930u) {
    const std::string shdr = "HSTO" + le32(type) + le32(static_cast<uint32_t>(image.size())) + le32(algo) +
                             le16(32) + le16(sigSize);
    std::string between;
    if (type == 1 || type == 2) {
        between = kTaUuidOctets + le32(7);
    }
    if (type == 2) {
        between +=
            le32(0x40000810u) + le32(0) + le16(12) + le16(16) + std::string(12, 'i') + std::string(16, 't');
    }
    std::string signature(sigSize, '\0');
    unsigned state = static_cast<unsigned>(getpid());
    for (char &c : signature) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return shdr + sha256(shdr + between + image) + signature + between + image;
}

// The one most tests install: a bootstrap image, as current dev kits make.
const std::string kSignedTa = makeTa(1, "the trusted application's image");
// How the doctor says it is whole.
std::string whole(const char *kind) {
#if VARNOK_DOCTOR_SHA256
    return std::string(kind) + " signed trusted application, whole: its sizes add up and its SHA-256 digest "
                               "matches";
#else
    return std::string(kind) + " signed trusted application: its sizes add up; its digest is not checked "
                               "(this build has no SHA-256)";
#endif
}
const std::string kSignedTaSize = std::to_string(kSignedTa.size()) + " bytes, " + whole("a bootstrap");

// What the host stand-in needs none of is skipped, with the reason.
const std::string kDriverFirstGen =
    "skip  driver      none of dev/tee0, dev/teepriv0, dev/opteearmtz00, as expected: this build's client is "
    "the host stand-in (as a first-generation client), which needs none\n";
const std::string kDriverUpstream =
    std::string(
        "skip  driver      none of dev/tee0, dev/teepriv0, dev/opteearmtz00, as expected: this build's "
        "client is the host stand-in") +
    (kOverRealClient ? "" : " (as an upstream client)") + ", which needs none\n";
const std::string kNoNode =
    "skip  access      no client node to check, as expected: the host stand-in needs none\n";
const std::string kNoSupplicant = "skip  supplicant  not running, as expected: this build's client is the "
                                  "host stand-in, which needs none\n";
const std::string kUuidMissing =
    "ok    uuid-file   Customer/OPTEE_UUID missing: the library uses the default UUID "
    "79f0049a-4098-8642-ab92-e65be0885f95 (the file's form: 79f0049a-4098-8642-ab92e65be0885f95)\n";
const std::string kNoTaFile =
    "skip  ta-file     no 79f0049a-4098-8642-ab92-e65be0885f95.ta or 79f0049a-4098-8642-ab92e65be0885f95.ta "
    "in "
    "lib/optee_armtz, as expected: the host stand-in serves the trusted application itself\n";
const std::string kContextNamed = "ok    context     \"opteearmtz00\": TEEC_SUCCESS (0x00000000)\n";
const std::string kContextFallback =
    "ok    context     \"opteearmtz00\": TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008), as an upstream client "
    "answers a "
    "name it does not know; NULL: TEEC_SUCCESS (0x00000000): the library falls back to the default TEE\n";
const std::string kSessionOpen =
    "ok    session     79f0049a-4098-8642-ab92-e65be0885f95, public login: TEEC_SUCCESS (0x00000000)\n";
const std::string kLevelMissing =
    "ok    level-file  Customer/varnok.ini missing: level 0, nothing announced, no reports\n";
const std::string kBoardNoDriver =
    "FAIL  driver      none of dev/tee0, dev/teepriv0, dev/opteearmtz00: the OP-TEE driver is not loaded (or "
    "not "
    "in this kernel)\n"
    "      remedy:     load the TEE driver (modprobe optee, or a kernel with CONFIG_OPTEE) and check that "
    "/dev/tee0 appears\n"
    "skip  access      no client node to check (see driver)\n";
const std::string kBoardNoTaFile = "warn  ta-file     no 79f0049a-4098-8642-ab92-e65be0885f95.ta or "
                                   "79f0049a-4098-8642-ab92e65be0885f95.ta in "
                                   "lib/optee_armtz: it must be built into the secure OS, or opening it "
                                   "fails with TEEC_ERROR_ITEM_NOT_FOUND\n"
                                   "      remedy:     install 79f0049a-4098-8642-ab92-e65be0885f95.ta into "
                                   "lib/optee_armtz, unless the trusted "
                                   "application is built into the secure OS\n";
const std::string kStartSupplicant =
    "      remedy:     start tee-supplicant (systemctl start tee-supplicant, or its init script)\n";
const std::string kSessionBlocks =
    "FAIL  session     79f0049a-4098-8642-ab92-e65be0885f95, public login: no answer within 0.3 s: the open "
    "blocks in the kernel: tee-supplicant is not running; start it\n"
    "      remedy:     start tee-supplicant (systemctl start tee-supplicant, or its init script) and run the "
    "doctor again\n";
const std::string kUnlockNotSent = "skip  unlock      not sent: the open before it blocks\n";
// What the doctor says of a first-generation client's run, as it says it
// over a real client, which is upstream: its context falls back to NULL.
std::string upstreamView(const std::string &out) {
    std::string text = out;
    // The same two in JSON (--json): the context's "found" text.
    const std::string jsonDriver = "this build's client is the host stand-in (as a first-generation client)";
    const std::string jsonContext = "\"found\":\"\\\"opteearmtz00\\\": TEEC_SUCCESS (0x00000000)\"";
    const std::string jsonFallback =
        "\"found\":\"\\\"opteearmtz00\\\": TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008), as an upstream client "
        "answers a name it does not know; NULL: TEEC_SUCCESS (0x00000000): the library falls back to the "
        "default TEE\"";
    for (const auto &[from, to] :
         {std::make_pair(kDriverFirstGen, kDriverUpstream), std::make_pair(kContextNamed, kContextFallback),
          std::make_pair(jsonDriver, std::string("this build's client is the host stand-in")),
          std::make_pair(std::string(" (as a first-generation client)"), std::string()),
          std::make_pair(jsonContext, jsonFallback)}) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

const std::string kFirstGenTop = kDriverFirstGen + kNoNode + kNoSupplicant + kUuidMissing + kNoTaFile;
const std::string kUpstreamTop = kDriverUpstream + kNoNode + kNoSupplicant + kUuidMissing + kNoTaFile;

const char kOpenedTranscript[] = "init opteearmtz00 = TEEC_SUCCESS\n"
                                 "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n"
                                 "close\n"
                                 "finalize\n";

const Case kLiveCases[] = {
    {"FirstGenerationClient",
     &kLive,
     {},
     {},
     kFirstGen,
     nullptr,
     0,
     kFirstGenTop + kContextNamed + kSessionOpen + kLevelMissing + "summary: 0 FAIL, 0 warn, 4 ok, 4 skip\n",
     kOpenedTranscript},
    {"UpstreamClientFallsBackToNull",
     &kLive,
     {},
     {},
     kUpstream,
     nullptr,
     0,
     kUpstreamTop + kContextFallback + kSessionOpen + kLevelMissing +
         "summary: 0 FAIL, 0 warn, 4 ok, 4 skip\n",
     "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\n"
     "init NULL = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n"
     "close\n"
     "finalize\n"},
    {"UnlockSends254",
     &kLive,
     {"--unlock"},
     {},
     kUpstream,
     nullptr,
     0,
     kUpstreamTop + kContextFallback + kSessionOpen +
         "ok    unlock      command 254: TEEC_SUCCESS (0x00000000)\n" + kLevelMissing +
         "summary: 0 FAIL, 0 warn, 5 ok, 4 skip\n",
     "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\n"
     "init NULL = TEEC_SUCCESS\n"
     "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n"
     "invoke 254 types=0x0 = TEEC_SUCCESS\n"
     "close\n"
     "finalize\n"},
    {"UnlockPanicsTheTrustedApplication",
     &kLive,
     {"--unlock"},
     {},
     kFirstGen,
     [] { tee_sim_fail(TEE_SIM_INVOKE_COMMAND, TA_CMD_UNLOCK_AV_BUFFER, 1, TEEC_ERROR_TARGET_DEAD); },
     1,
     kFirstGenTop + kContextNamed + kSessionOpen +
         "FAIL  unlock      command 254: TEEC_ERROR_TARGET_DEAD (0xffff3024) from TEEC_ORIGIN_TEE (3): the "
         "trusted application panicked on the command (its panic code is on the secure console)\n"
         "      remedy:     read the panic code on the secure console; install the trusted application built "
         "for "
         "this library\n" +
         kLevelMissing + "summary: 1 FAIL (unlock), 0 warn, 4 ok, 4 skip\n",
     nullptr},
    // The answer OP-TEE's client gives when the driver refuses the command's
    // ioctl (anything but EINVAL and ENOMEM).
    {"UnlockRefusedByTheDriver",
     &kLive,
     {"--unlock"},
     {},
     kUpstream,
     [] {
         tee_sim_fail_origin(TEE_SIM_INVOKE_COMMAND, TA_CMD_UNLOCK_AV_BUFFER, 1, TEEC_ERROR_GENERIC,
                             TEEC_ORIGIN_COMMS);
     },
     1,
     kUpstreamTop + kContextFallback + kSessionOpen +
         "FAIL  unlock      command 254: TEEC_ERROR_GENERIC (0xffff0000) from TEEC_ORIGIN_COMMS (2): the TEE "
         "driver refused the command (its ioctl failed): it never reached the secure OS\n"
         "      remedy:     look at the kernel log (dmesg) for the TEE driver's messages\n" +
         kLevelMissing + "summary: 1 FAIL (unlock), 0 warn, 4 ok, 4 skip\n",
     nullptr},
    // Without tee-supplicant the open never returns: the deadline ends the
    // child; what passed before is kept, the level file is still read.
    {"OpenBlocksFirstGeneration",
     &kLive,
     {"--unlock", "--timeout", "0.3"},
     {},
     kFirstGen,
     [] { tee_sim_block_opens(1); },
     1,
     kFirstGenTop + kContextNamed + kSessionBlocks + kUnlockNotSent + kLevelMissing +
         "summary: 1 FAIL (session), 0 warn, 3 ok, 5 skip\n",
     nullptr},
    {"OpenBlocksUpstream",
     &kLive,
     {"--timeout=0.3"},
     {},
     kUpstream,
     [] { tee_sim_block_opens(1); },
     1,
     kUpstreamTop + kContextFallback + kSessionBlocks + kLevelMissing +
         "summary: 1 FAIL (session), 0 warn, 3 ok, 4 skip\n",
     nullptr},
    {"RejectedUuidOpensNoSession",
     &kLive,
     {},
     {{"Customer/OPTEE_UUID", Kind::File, "not a uuid\n"}},
     kFirstGen,
     nullptr,
     1,
     kDriverFirstGen + kNoNode + kNoSupplicant +
         "FAIL  uuid-file   Customer/OPTEE_UUID first line \"not a uuid\": character 1 'n' is not a "
         "hexadecimal "
         "digit; the library rejects it (\"string2Uuid returns error!\") and opens no session\n"
         "      remedy:     fix character 1: it must be a hexadecimal digit, as in "
         "79f0049a-4098-8642-ab92e65be0885f95 (the default UUID in the file's form)\n"
         "skip  ta-file     no UUID to look for: the library opens no session\n" +
         kContextNamed + "skip  session     the library opens no session: its UUID file is rejected\n" +
         kLevelMissing + "summary: 1 FAIL (uuid-file), 0 warn, 2 ok, 5 skip\n",
     "init opteearmtz00 = TEEC_SUCCESS\nfinalize\n"},
    {"OtherUuidNotInstalled",
     &kLive,
     {},
     {{"Customer/OPTEE_UUID", Kind::File, "12345678-9abc-def0-0123456789abcdef\n"},
      {"lib/optee_armtz/12345678-9abc-def0-0123456789abcdef.ta", Kind::File, kSignedTa}},
     kFirstGen,
     nullptr,
     1,
     kDriverFirstGen + kNoNode + kNoSupplicant +
         "ok    uuid-file   Customer/OPTEE_UUID first line \"12345678-9abc-def0-0123456789abcdef\": the "
         "library "
         "opens 12345678-9abc-def0-0123-456789abcdef\n"
         "ok    ta-file     lib/optee_armtz/12345678-9abc-def0-0123456789abcdef.ta (" +
         kSignedTaSize +
         "), "
         "the older name, which tee-supplicant tries after the canonical one\n" +
         kContextNamed +
         "FAIL  session     12345678-9abc-def0-0123-456789abcdef, public login: TEEC_ERROR_ITEM_NOT_FOUND "
         "(0xffff0008) from TEEC_ORIGIN_TEE (3): the trusted application is not installed (no .ta file and "
         "not "
         "built into the secure OS) or its UUID differs from the one opened\n"
         "      remedy:     install 12345678-9abc-def0-0123-456789abcdef.ta into the trusted applications' "
         "folder "
         "(optee_armtz), or correct the UUID file\n" +
         kLevelMissing + "summary: 1 FAIL (session), 0 warn, 4 ok, 3 skip\n",
     "init opteearmtz00 = TEEC_SUCCESS\n"
     "open 12345678-9abc-def0-0123456789abcdef login=0 op=none = TEEC_ERROR_ITEM_NOT_FOUND\n"
     "finalize\n"},
    // A loop is not a missing file: the device's open fails with ELOOP.
    {"LinkLoopIsNotMissing",
     &kLive,
     {},
     {},
     kFirstGen,
     [] { ASSERT_TRUE(rmdir("Customer") == 0 && symlink("Customer", "Customer") == 0) << strerror(errno); },
     0,
     kDriverFirstGen + kNoNode + kNoSupplicant +
         "warn  uuid-file   Customer/OPTEE_UUID cannot be opened (Too many levels of symbolic links): the "
         "library takes it as missing and uses the default UUID 79f0049a-4098-8642-ab92-e65be0885f95\n"
         "      remedy:     let the media process's user read Customer/OPTEE_UUID, or remove it to use the "
         "default "
         "UUID\n" +
         kNoTaFile + kContextNamed + kSessionOpen +
         "warn  level-file  Customer/varnok.ini cannot be opened (Too many levels of symbolic links): taken "
         "as "
         "missing: level 0, nothing announced, no reports\n"
         "      remedy:     let the media process's user read Customer/varnok.ini, or remove it for level 0\n"
         "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n",
     kOpenedTranscript},
    // The program behind a process counts, not its name: 4711 runs the
    // installed supplicant under another name, 99 and 100 are named so.
    {"SupplicantRunning",
     &kLive,
     {},
     {{"usr/sbin/tee-supplicant", Kind::File, "ELF"},
      {"bin/sleep", Kind::File, "ELF"},
      {"proc/4711/comm", Kind::File, "supplicant\n"},
      {"proc/4711/exe", Kind::Link, "../../usr/sbin/tee-supplicant"},
      {"proc/99/comm", Kind::File, "tee-supplicant\n"},
      {"proc/99/exe", Kind::Link, "../../bin/sleep"},
      {"proc/100/comm", Kind::File, "tee-supplicant\n"}},
     kFirstGen,
     nullptr,
     0,
     kDriverFirstGen + kNoNode + "ok    supplicant  running (pid 4711, usr/sbin/tee-supplicant)\n" +
         kUuidMissing + kNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 0 FAIL, 0 warn, 5 ok, 3 skip\n",
     nullptr},
    {"SupplicantImpostor",
     &kBoard,
     {},
     {{"sbin/tee-supplicant", Kind::File, "ELF"},
      {"bin/sleep", Kind::File, "ELF"},
      {"proc/99/comm", Kind::File, "tee-supplicant\n"},
      {"proc/99/exe", Kind::Link, "../../bin/sleep"}},
     kFirstGen,
     nullptr,
     1,
     kBoardNoDriver +
         "warn  supplicant  not running: pid 99 is named tee-supplicant but runs ../../bin/sleep, not "
         "sbin/tee-supplicant; only a trusted application built into the secure OS can be opened; one "
         "installed as a .ta file needs it\n" +
         kStartSupplicant + kUuidMissing + kBoardNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 1 FAIL (driver), 2 warn, 4 ok, 1 skip\n",
     nullptr},
    // Another build, started from another path, that holds the
    // supplicant's node: it serves the open.
    {"SupplicantFromAnotherPath",
     &kBoard,
     {},
     {{"sbin/tee-supplicant", Kind::File, "ELF"},
      {"opt/tee/tee-supplicant", Kind::File, "ELF, another build"},
      {"proc/77/comm", Kind::File, "tee-supplicant\n"},
      {"proc/77/exe", Kind::Link, "../../opt/tee/tee-supplicant"},
      {"proc/77/fd/3", Kind::Link, "/dev/null"},
      {"proc/77/fd/4", Kind::Link, "/dev/teepriv0"}},
     kFirstGen,
     nullptr,
     1,
     kBoardNoDriver +
         "ok    supplicant  running (pid 77, from ../../opt/tee/tee-supplicant, not the installed "
         "sbin/tee-supplicant; it holds /dev/teepriv0 open)\n" +
         kUuidMissing + kBoardNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 1 FAIL (driver), 1 warn, 5 ok, 1 skip\n",
     nullptr},
    // Upgraded under the running process: /proc shows its program deleted.
    {"SupplicantUpgradedUnderIt",
     &kBoard,
     {},
     {{"sbin/tee-supplicant", Kind::File, "ELF, the new build"},
      {"proc/77/comm", Kind::File, "tee-supplicant\n"},
      {"proc/77/exe", Kind::Link, "/usr/sbin/tee-supplicant (deleted)"}},
     kFirstGen,
     nullptr,
     1,
     kBoardNoDriver +
         "warn  supplicant  running an older build: pid 77 runs /usr/sbin/tee-supplicant (deleted), a "
         "program "
         "replaced since it started\n" +
         rem("restart tee-supplicant (systemctl restart tee-supplicant, or its init script) so that it runs "
             "the "
             "installed build") +
         kUuidMissing + kBoardNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 1 FAIL (driver), 2 warn, 4 ok, 1 skip\n",
     nullptr},
    {"SupplicantNotInstalled",
     &kBoard,
     {},
     {{"proc/99/comm", Kind::File, "tee-supplicant\n"}, {"proc/99/exe", Kind::Link, "../../bin/sleep"}},
     kFirstGen,
     nullptr,
     1,
     kBoardNoDriver +
         "warn  supplicant  not running: pid 99 is named tee-supplicant but no tee-supplicant is installed "
         "in "
         "sbin, usr/sbin; only a trusted application built into the secure OS can be opened; one installed "
         "as "
         "a .ta file needs it\n"
         "      remedy:     install tee-supplicant (Debian: the tee-supplicant package) and start it\n" +
         kUuidMissing + kBoardNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 1 FAIL (driver), 2 warn, 4 ok, 1 skip\n",
     nullptr},
    {"NodeThatIsNoDevice",
     &kLive,
     {},
     {{"dev/tee0", Kind::File, ""}},
     kFirstGen,
     nullptr,
     1,
     "FAIL  driver      dev/tee0 is there but is not a device node\n"
     "      remedy:     remove dev/tee0: the TEE driver makes the node itself when it loads\n"
     "skip  access      dev/tee0 is no device node (see driver)\n" +
         kNoSupplicant + kUuidMissing + kNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 1 FAIL (driver), 0 warn, 4 ok, 3 skip\n",
     nullptr},
    // The texts of a board, where nothing is excused by the stand-in.
    {"BoardWithoutDriverOrSupplicant",
     &kBoard,
     {},
     {},
     kFirstGen,
     nullptr,
     1,
     kBoardNoDriver +
         "warn  supplicant  not running: only a trusted application built into the secure OS can be opened; "
         "one "
         "installed as a .ta file needs it\n"
         "      remedy:     install tee-supplicant (Debian: the tee-supplicant package) and start it\n" +
         kUuidMissing + kBoardNoTaFile + kContextNamed + kSessionOpen + kLevelMissing +
         "summary: 1 FAIL (driver), 2 warn, 4 ok, 1 skip\n",
     nullptr},
    {"JsonCarriesResultAndOrigin",
     &kLive,
     {"--json"},
     {},
     kFirstGen,
     [] { failOpen(TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS); },
     1,
     "{\"status\":\"skip\",\"check\":\"driver\",\"found\":\"none of dev/tee0, dev/teepriv0, "
     "dev/opteearmtz00, "
     "as expected: this build's client is the host stand-in (as a first-generation client), which needs "
     "none\"}\n"
     "{\"status\":\"skip\",\"check\":\"access\",\"found\":\"no client node to check, as expected: the host "
     "stand-in needs none\"}\n"
     "{\"status\":\"skip\",\"check\":\"supplicant\",\"found\":\"not running, as expected: this build's "
     "client is "
     "the host stand-in, which needs none\"}\n"
     "{\"status\":\"ok\",\"check\":\"uuid-file\",\"found\":\"Customer/OPTEE_UUID missing: the library uses "
     "the "
     "default UUID 79f0049a-4098-8642-ab92-e65be0885f95 (the file's form: "
     "79f0049a-4098-8642-ab92e65be0885f95)\"}\n"
     "{\"status\":\"skip\",\"check\":\"ta-file\",\"found\":\"no 79f0049a-4098-8642-ab92-e65be0885f95.ta or "
     "79f0049a-4098-8642-ab92e65be0885f95.ta in lib/optee_armtz, as expected: the host stand-in serves the "
     "trusted "
     "application itself\"}\n"
     "{\"status\":\"ok\",\"check\":\"context\",\"found\":\"\\\"opteearmtz00\\\": TEEC_SUCCESS (0x00000000)\","
     "\"result\":0,\"result_name\":\"TEEC_SUCCESS\"}\n"
     "{\"status\":\"FAIL\",\"check\":\"session\",\"found\":\"79f0049a-4098-8642-ab92-e65be0885f95, public "
     "login: "
     "TEEC_ERROR_COMMUNICATION (0xffff000e) from TEEC_ORIGIN_COMMS (2): the request did not reach the secure "
     "OS, "
     "or its answer was lost on the way (a missing tee-supplicant gives no answer at all, not this one)\","
     "\"remedy\":\"look at the kernel log (dmesg) and the secure console for what the driver or the secure "
     "OS "
     "said\",\"result\":4294901774,\"result_name\":\"TEEC_ERROR_COMMUNICATION\",\"origin\":2,"
     "\"origin_name\":\"TEEC_ORIGIN_COMMS\"}\n"
     "{\"status\":\"ok\",\"check\":\"level-file\",\"found\":\"Customer/varnok.ini missing: level 0, nothing "
     "announced, no reports\"}\n"
     "{\"check\":\"summary\",\"ok\":3,\"warn\":0,\"fail\":1,\"skip\":4,\"exit\":1}\n",
     nullptr},
};

class Live : public ::testing::TestWithParam<Case> {};
TEST_P(Live, WholeOutput) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Doctor, Live, ::testing::ValuesIn(kLiveCases), caseName<Case>);

// --- each known answer to the session's open, in both client modes ----------

struct OpenFailure {
    const char *name;
    TEEC_Result result;
    uint32_t origin;
    const char *line; // the session line after "FAIL  session     <uuid>, public login: "
    const char *remedy;
};

const OpenFailure kOpenFailures[] = {
    {"ItemNotFoundFromTee", TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008) from TEEC_ORIGIN_TEE (3): the trusted application is not "
     "installed "
     "(no .ta file and not built into the secure OS) or its UUID differs from the one opened",
     "install 79f0049a-4098-8642-ab92-e65be0885f95.ta into the trusted applications' folder (optee_armtz), "
     "or correct the UUID file"},
    {"ItemNotFoundFromComms", TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_COMMS,
     "TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008) from TEEC_ORIGIN_COMMS (2): the trusted application or the TEE "
     "was "
     "not found: check the UUID and the driver",
     "check the UUID file and that the TEE driver is loaded (ls -l /dev/tee*)"},
    {"CommunicationFromComms", TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS,
     "TEEC_ERROR_COMMUNICATION (0xffff000e) from TEEC_ORIGIN_COMMS (2): the request did not reach the secure "
     "OS, or its answer was lost on the way (a missing tee-supplicant gives no answer at all, not this one)",
     "look at the kernel log (dmesg) and the secure console for what the driver or the secure OS said"},
    {"TargetDeadFromTee", TEEC_ERROR_TARGET_DEAD, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_TARGET_DEAD (0xffff3024) from TEEC_ORIGIN_TEE (3): the trusted application panicked (its "
     "panic "
     "code is on the secure console); it works again once its sessions are closed",
     "read the panic code on the secure console; restart the media stack so that its sessions close"},
    {"AccessDeniedFromTa", TEEC_ERROR_ACCESS_DENIED, TEEC_ORIGIN_TRUSTED_APP,
     "TEEC_ERROR_ACCESS_DENIED (0xffff0001) from TEEC_ORIGIN_TRUSTED_APP (4): the trusted application "
     "refused the "
     "session: it does not take a public login",
     "install a trusted application that accepts a public login (the one built for this library)"},
    {"AccessDeniedFromTee", TEEC_ERROR_ACCESS_DENIED, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_ACCESS_DENIED (0xffff0001) from TEEC_ORIGIN_TEE (3): the secure OS refused the session: "
     "login "
     "method or the trusted application's access rights",
     "check the trusted application's flags and the secure OS's rules for public logins"},
    {"OutOfMemoryFromTee", TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_OUT_OF_MEMORY (0xffff000c) from TEEC_ORIGIN_TEE (3): trusted-application memory: the secure "
     "OS "
     "has no room to load it or to give it its heap and stack (too many trusted applications or sessions, or "
     "the "
     "secure memory pool is too small); also a trusted application's file that is empty or cut short",
     "close other trusted applications' sessions, or give the secure OS more trusted-application memory"},
    {"OutOfMemoryFromTa", TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TRUSTED_APP,
     "TEEC_ERROR_OUT_OF_MEMORY (0xffff000c) from TEEC_ORIGIN_TRUSTED_APP (4): the trusted application could "
     "not "
     "allocate what it needs to open a session",
     "build the trusted application with a larger heap (TA_DATA_SIZE)"},
    {"OutOfMemoryFromApi", TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_API,
     "TEEC_ERROR_OUT_OF_MEMORY (0xffff000c) from TEEC_ORIGIN_API (1): the client or the driver is out of "
     "memory",
     "free memory on the device, or enlarge the TEE's shared memory pool"},
    {"SecurityFromTee", TEEC_ERROR_SECURITY, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_SECURITY (0xffff000f) from TEEC_ORIGIN_TEE (3): the trusted application's file failed the "
     "secure OS's checks: it is damaged (cut short or changed) or signed with another key than the secure "
     "OS's",
     "reinstall 79f0049a-4098-8642-ab92-e65be0885f95.ta as built and signed for this secure OS"},
    {"BadFormatFromTee", TEEC_ERROR_BAD_FORMAT, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_BAD_FORMAT (0xffff0005) from TEEC_ORIGIN_TEE (3): the trusted application's file is damaged "
     "or "
     "built for another secure OS",
     "install 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this secure OS"},
    {"BusyFromTee", TEEC_ERROR_BUSY, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_BUSY (0xffff000d) from TEEC_ORIGIN_TEE (3): the trusted application is single-instance and "
     "another process (the media stack?) holds its session",
     "stop the process that holds the session (the media stack) and run the doctor again"},
    {"BadParametersFromApi", TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API,
     "TEEC_ERROR_BAD_PARAMETERS (0xffff0006) from TEEC_ORIGIN_API (1): the client refused the arguments: its "
     "header "
     "and library do not match",
     "rebuild against the board's own tee_client_api.h and link its libteec"},
    // What OP-TEE's client makes of a refused TEE_IOC_OPEN_SESSION: EINVAL,
    // ENOMEM, anything else.
    {"BadParametersFromComms", TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_COMMS,
     "TEEC_ERROR_BAD_PARAMETERS (0xffff0006) from TEEC_ORIGIN_COMMS (2): the TEE driver refused the "
     "request's "
     "arguments (EINVAL): the client does not match this kernel's driver",
     "use the TEE client built for this kernel's driver; the kernel log (dmesg) says what the driver "
     "refused"},
    {"OutOfMemoryFromComms", TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_COMMS,
     "TEEC_ERROR_OUT_OF_MEMORY (0xffff000c) from TEEC_ORIGIN_COMMS (2): the client or the driver is out of "
     "memory",
     "free memory on the device, or enlarge the TEE's shared memory pool"},
    {"GenericFromComms", TEEC_ERROR_GENERIC, TEEC_ORIGIN_COMMS,
     "TEEC_ERROR_GENERIC (0xffff0000) from TEEC_ORIGIN_COMMS (2): the TEE driver refused the request (its "
     "ioctl failed): it never reached the secure OS",
     "look at the kernel log (dmesg) for the TEE driver's messages"},
    {"GenericFromTee", TEEC_ERROR_GENERIC, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_GENERIC (0xffff0000) from TEEC_ORIGIN_TEE (3): failed without saying why: see the secure "
     "console "
     "and tee-supplicant's log",
     "look at the secure console and tee-supplicant's log"},
    {"UnknownPair", TEEC_ERROR_SHORT_BUFFER, TEEC_ORIGIN_TEE,
     "TEEC_ERROR_SHORT_BUFFER (0xffff0010) from TEEC_ORIGIN_TEE (3): no known cause for this answer",
     "look at the kernel log (dmesg) and the secure console"},
    {"UnknownResultAndOrigin", 0xffff7777u, 9u,
     "an unknown result (0xffff7777) from unknown origin 9: no known cause for this answer",
     "look at the kernel log (dmesg) and the secure console"},
};

// A table of failures, each played on both kinds of client; a real client
// is of one kind, upstream, so over it the table is played once.
template <class Failure> struct InMode {
    Failure failure;
    TeeSimClientMode client;
};

template <class Failure, size_t N> std::vector<InMode<Failure>> overBothClients(const Failure (&table)[N]) {
    std::vector<InMode<Failure>> cases;
    for (const TeeSimClientMode client : {kFirstGen, kUpstream}) {
        if (kOverRealClient && client == kFirstGen) {
            continue;
        }
        for (const Failure &f : table) {
            cases.push_back({f, client});
        }
    }
    return cases;
}

template <class Failure> std::string clientCaseName(const ::testing::TestParamInfo<InMode<Failure>> &info) {
    return std::string(info.param.client == kUpstream ? "Upstream" : "FirstGeneration") +
           info.param.failure.name;
}

using OpenCase = InMode<OpenFailure>;

class OpenFails : public ::testing::TestWithParam<OpenCase> {};
TEST_P(OpenFails, NamesTheAnswerAndItsCause) {
    const OpenCase &p = GetParam();
    const bool upstream = p.client == kUpstream;
    const TEEC_Result result = p.failure.result;
    const uint32_t origin = p.failure.origin;
    check({p.failure.name,
           &kLive,
           {},
           {},
           p.client,
           [result, origin] { failOpen(result, origin); },
           1,
           (upstream ? kUpstreamTop + kContextFallback : kFirstGenTop + kContextNamed) +
               "FAIL  session     79f0049a-4098-8642-ab92-e65be0885f95, public login: " + p.failure.line +
               "\n      remedy:     " + p.failure.remedy + "\n" + kLevelMissing +
               "summary: 1 FAIL (session), 0 warn, 3 ok, 4 skip\n",
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, OpenFails, ::testing::ValuesIn(overBothClients(kOpenFailures)),
                         clientCaseName<OpenFailure>);

// --- each known answer to the context's initialisation ----------------------

struct InitFailure {
    const char *name;
    TEEC_Result result;
    const char *line; // the context line after "FAIL  context     \"opteearmtz00\": "
    const char *remedy;
};

const InitFailure kInitFailures[] = {
    {"ItemNotFound", TEEC_ERROR_ITEM_NOT_FOUND,
     "TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008); NULL, the library's second try: TEEC_ERROR_ITEM_NOT_FOUND "
     "(0xffff0008): no TEE device could be opened: the driver is not loaded, its node is not accessible to "
     "this "
     "user, or the client does not know the name",
     "load the TEE driver (modprobe optee) and give the media process's user read and write access to "
     "/dev/tee0"},
    {"AccessDenied", TEEC_ERROR_ACCESS_DENIED,
     "TEEC_ERROR_ACCESS_DENIED (0xffff0001): the TEE device node is not accessible to this user (its owner, "
     "group "
     "or mode)",
     "give the media process's user read and write access to /dev/tee0 (its group, or a udev rule)"},
    {"Communication", TEEC_ERROR_COMMUNICATION,
     "TEEC_ERROR_COMMUNICATION (0xffff000e): the client cannot talk to the TEE driver",
     "use the TEE client built for this kernel's driver; the kernel log (dmesg) says what the driver "
     "refused"},
    {"Busy", TEEC_ERROR_BUSY, "TEEC_ERROR_BUSY (0xffff000d): the TEE device is held by another process",
     "stop the process that holds the TEE device (fuser /dev/tee0 names it)"},
    {"OutOfMemory", TEEC_ERROR_OUT_OF_MEMORY,
     "TEEC_ERROR_OUT_OF_MEMORY (0xffff000c): the client or the driver is out of memory",
     "free memory on the device, or enlarge the TEE's shared memory pool"},
    {"BadParameters", TEEC_ERROR_BAD_PARAMETERS,
     "TEEC_ERROR_BAD_PARAMETERS (0xffff0006): the client refused the arguments: its header and library do "
     "not "
     "match",
     "rebuild against the board's own tee_client_api.h and link its libteec"},
    {"Generic", TEEC_ERROR_GENERIC,
     "TEEC_ERROR_GENERIC (0xffff0000): the client failed without saying why: see the kernel log",
     "look at the kernel log (dmesg) for the TEE driver's messages"},
    {"Unknown", TEEC_ERROR_NO_DATA, "TEEC_ERROR_NO_DATA (0xffff000b): no known cause for this answer",
     "look at the kernel log (dmesg) and the secure console"},
};

using InitCase = InMode<InitFailure>;

// Every initialisation fails; only ITEM_NOT_FOUND makes the library ask
// for NULL too.
class InitFails : public ::testing::TestWithParam<InitCase> {};
TEST_P(InitFails, NamesTheAnswerAndItsCause) {
    const InitCase &p = GetParam();
    // A real client answers TEEC_ERROR_ITEM_NOT_FOUND whatever failed below
    // it (here the device's open): the doctor names that answer's cause.
    const InitFailure &shown = kOverRealClient ? kInitFailures[0] : p.failure;
    const TEEC_Result result = shown.result;
    // The transcript shows the second try is only made for ITEM_NOT_FOUND.
    const std::string name = tee_sim_result_name(result);
    const std::string transcript = "init opteearmtz00 = " + name + "\n" +
                                   (result == TEEC_ERROR_ITEM_NOT_FOUND ? "init NULL = " + name + "\n" : "");
    check({p.failure.name,
           &kLive,
           {"--unlock"},
           {},
           p.client,
           [&p] { tee_sim_fail(TEE_SIM_INITIALIZE_CONTEXT, 0, 0, p.failure.result); },
           1,
           (p.client == kUpstream ? kUpstreamTop : kFirstGenTop) +
               "FAIL  context     \"opteearmtz00\": " + shown.line + "\n      remedy:     " + shown.remedy +
               "\n"
               "skip  session     no context to open it in\n"
               "skip  unlock      no session to send it on\n" +
               kLevelMissing + "summary: 1 FAIL (context), 0 warn, 2 ok, 6 skip\n",
           transcript.c_str()});
}
INSTANTIATE_TEST_SUITE_P(Doctor, InitFails, ::testing::ValuesIn(overBothClients(kInitFailures)),
                         clientCaseName<InitFailure>);

// --- scratch trees of a device's files (--root) -----------------------------

const std::string kImgNoDriver =
    "warn  driver      none of /dev/tee0, /dev/teepriv0, /dev/opteearmtz00 in the tree: "
    "an image's /dev is usually filled at boot (devtmpfs), so only the device can tell\n"
    "      remedy:     run the doctor on the device itself, where the driver makes its nodes\n"
    "skip  access      no client node to check (see driver)\n";
const std::string kImgAccessUnasked = "skip  access      /dev/tee0: give --user NAME, the media process's "
                                      "user in the tree, to check its access\n";
const std::string kImgSupplicant =
    "skip  supplicant  not checked offline (--root): it is a running process\n";
const std::string kImgUuidMissing =
    "ok    uuid-file   /Customer/OPTEE_UUID missing: the library uses the default UUID "
    "79f0049a-4098-8642-ab92-e65be0885f95 (the file's form: 79f0049a-4098-8642-ab92e65be0885f95)\n";
const std::string kImgNoTaFile = "warn  ta-file     no 79f0049a-4098-8642-ab92-e65be0885f95.ta or "
                                 "79f0049a-4098-8642-ab92e65be0885f95.ta in "
                                 "/lib/optee_armtz: it must be built into the secure OS, or opening it fails "
                                 "with TEEC_ERROR_ITEM_NOT_FOUND\n"
                                 "      remedy:     install 79f0049a-4098-8642-ab92-e65be0885f95.ta into "
                                 "/lib/optee_armtz, unless the trusted "
                                 "application is built into the secure OS\n";
const std::string kImgNoTaNeeded = "skip  ta-file     no UUID to look for: the library opens no session\n";
const std::string kImgOffline =
    "skip  context     not opened offline (--root)\nskip  session     not opened offline (--root)\n";
const std::string kImgLevelMissing =
    "ok    level-file  /Customer/varnok.ini missing: level 0, nothing announced, no reports\n";
const std::string kRejects =
    "; the library rejects it (\"string2Uuid returns error!\") and opens no session\n";

const std::vector<std::string> kRoot = {"--root", "root"};
const char kTa[] = "root/lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta";

const Case kImageCases[] = {
    {"EmptyTree",
     &kImage,
     kRoot,
     {{"root", Kind::Dir, ""}},
     kFirstGen,
     nullptr,
     0,
     kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + kImgLevelMissing +
         "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n",
     ""},
    {"UpstreamImage",
     &kImage,
     {"--root=root"},
     {{"root/dev/tee0", Kind::File, ""}, {"root/dev/teepriv0", Kind::File, ""}, {kTa, Kind::File, kSignedTa}},
     kFirstGen,
     nullptr,
     0,
     "ok    driver      /dev/tee0 and /dev/teepriv0: the upstream driver; an upstream client (2.0 and later) "
     "opens "
     "/dev/tee0, tee-supplicant /dev/teepriv0\n" +
         kImgAccessUnasked + kImgSupplicant + kImgUuidMissing +
         "ok    ta-file     /lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta (" + kSignedTaSize +
         "), "
         "the name tee-supplicant tries first\n" +
         kImgOffline + kImgLevelMissing + "summary: 0 FAIL, 0 warn, 4 ok, 4 skip\n",
     ""},
    {"FirstGenerationImage",
     &kImage,
     kRoot,
     {{"root/dev/opteearmtz00", Kind::File, ""}},
     kFirstGen,
     nullptr,
     0,
     "ok    driver      /dev/opteearmtz00: the first-generation driver; a first-generation client opens it "
     "by the "
     "name opteearmtz00\n"
     "skip  access      /dev/opteearmtz00: give --user NAME, the media process's user in the tree, to check "
     "its "
     "access\n" +
         kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + kImgLevelMissing +
         "summary: 0 FAIL, 1 warn, 3 ok, 4 skip\n",
     nullptr},
    {"ClientNodeWithoutSupplicantNode",
     &kImage,
     kRoot,
     {{"root/dev/tee0", Kind::File, ""}},
     kFirstGen,
     nullptr,
     0,
     "warn  driver      /dev/tee0 without /dev/teepriv0: tee-supplicant has no node to serve, so no trusted "
     "application can be loaded from the file system\n"
     "      remedy:     build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the "
     "supplicant's "
     "node beside the client's\n" +
         kImgAccessUnasked + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
         kImgLevelMissing + "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n",
     nullptr},
    {"SupplicantNodeWithoutClientNode",
     &kImage,
     kRoot,
     {{"root/dev/teepriv0", Kind::File, ""}},
     kFirstGen,
     nullptr,
     1,
     "FAIL  driver      /dev/teepriv0 without /dev/tee0: a client has no node to open\n"
     "      remedy:     build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the client's "
     "node "
     "beside the supplicant's\n"
     "skip  access      no client node to check (see driver)\n" +
         kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + kImgLevelMissing +
         "summary: 1 FAIL (driver), 1 warn, 2 ok, 4 skip\n",
     nullptr},
    // /Customer is a link to /data/customer on the device: followed inside
    // the tree, never to the host's own /data.
    {"AbsoluteLinksResolveInsideTheTree",
     &kImage,
     kRoot,
     {{"root/Customer", Kind::Link, "/data/customer"},
      {"root/data/customer/OPTEE_UUID", Kind::Link, "../../etc/uuid"},
      {"root/etc/uuid", Kind::File, "79f0049a-4098-8642-ab92e65be0885f95\n"},
      {"root/lib", Kind::Link, "/usr/lib"},
      {"root/usr/lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta", Kind::File, kSignedTa}},
     kFirstGen,
     nullptr,
     0,
     kImgNoDriver + kImgSupplicant +
         "ok    uuid-file   /Customer/OPTEE_UUID first line \"79f0049a-4098-8642-ab92e65be0885f95\": the "
         "library "
         "opens 79f0049a-4098-8642-ab92-e65be0885f95\n"
         "ok    ta-file     /lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta (" +
         kSignedTaSize +
         "), "
         "the name tee-supplicant tries first\n" +
         kImgOffline + kImgLevelMissing + "summary: 0 FAIL, 1 warn, 3 ok, 4 skip\n",
     nullptr},
};

class Image : public ::testing::TestWithParam<Case> {};
TEST_P(Image, WholeOutput) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Doctor, Image, ::testing::ValuesIn(kImageCases), caseName<Case>);

// --- the UUID file's first line, decided by the library's own parser ---------

struct UuidLine {
    const char *name;
    std::vector<Entry> tree;
    std::string uuidLine;
    std::string taLine;
    std::string summary;
};

const char kUuidPath[] = "root/Customer/OPTEE_UUID";
const std::string kUuidFailSummary = "summary: 1 FAIL (uuid-file), 1 warn, 1 ok, 5 skip\n";
const std::string kUuidFormSummary = "summary: 1 FAIL (uuid-file), 2 warn, 1 ok, 4 skip\n";
const std::string kWriteDefault =
    rem("write the first line as 79f0049a-4098-8642-ab92e65be0885f95 (the same UUID in the file's form)");

const UuidLine kUuidLines[] = {
    {"AnotherUuid",
     {{kUuidPath, Kind::File, "ABCDEF01-2345-6789-ABCDEF0123456789\nsecond line\n"}},
     "ok    uuid-file   /Customer/OPTEE_UUID first line \"ABCDEF01-2345-6789-ABCDEF0123456789\": the library "
     "opens "
     "abcdef01-2345-6789-abcd-ef0123456789\n",
     "warn  ta-file     no abcdef01-2345-6789-abcd-ef0123456789.ta or abcdef01-2345-6789-abcdef0123456789.ta "
     "in "
     "/lib/optee_armtz: it must be built into the secure OS, or opening it fails with "
     "TEEC_ERROR_ITEM_NOT_FOUND\n" +
         rem("install abcdef01-2345-6789-abcd-ef0123456789.ta into /lib/optee_armtz, unless the trusted "
             "application is built into the secure OS"),
     "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n"},
    // Familiar forms of a UUID: the line to write, and the file of the UUID
    // it means is looked for.
    {"FamiliarDashedForm",
     {{kUuidPath, Kind::File, "79f0049a-4098-8642-ab92-e65be0885f95\n"}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049a-4098-8642-ab92-e65be0885f9\" (the library "
     "reads only its first 35 characters of the line's 36): the UUID 79f0049a-4098-8642-ab92-e65be0885f95 "
     "written in the dashed 8-4-4-4-12 form, not in the file's form (8-4-4-16 digits)" +
         kRejects + kWriteDefault,
     kImgNoTaFile,
     kUuidFormSummary},
    {"ThirtyTwoDigits",
     {{kUuidPath, Kind::File, "79f0049a40988642ab92e65be0885f95\n"},
      {"root/lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta", Kind::File, kSignedTa}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049a40988642ab92e65be0885f95\": the UUID "
     "79f0049a-4098-8642-ab92-e65be0885f95 written as 32 digits without dashes, not in the file's form "
     "(8-4-4-16 digits)" +
         kRejects + kWriteDefault,
     "ok    ta-file     /lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta (" + kSignedTaSize +
         "), the name tee-supplicant tries first\n",
     "summary: 1 FAIL (uuid-file), 1 warn, 2 ok, 4 skip\n"},
    {"BracedUpperCase",
     {{kUuidPath, Kind::File, "{12345678-9ABC-DEF0-0123-456789ABCDEF}\r\n"}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"{12345678-9ABC-DEF0-0123-456789ABCD\" (the library "
     "reads only its first 35 characters of the line's 39): the UUID 12345678-9abc-def0-0123-456789abcdef "
     "written in the dashed 8-4-4-4-12 form, in braces and in upper case, not in the file's form (8-4-4-16 "
     "digits)" +
         kRejects +
         rem("write the first line as 12345678-9abc-def0-0123456789abcdef (the same UUID in the file's "
             "form)"),
     "warn  ta-file     no 12345678-9abc-def0-0123-456789abcdef.ta or 12345678-9abc-def0-0123456789abcdef.ta "
     "in /lib/optee_armtz: it must be built into the secure OS, or opening it fails with "
     "TEEC_ERROR_ITEM_NOT_FOUND\n" +
         rem("install 12345678-9abc-def0-0123-456789abcdef.ta into /lib/optee_armtz, unless the trusted "
             "application is built into the secure OS"),
     kUuidFormSummary},
    {"DashInTheLastDigits",
     {{kUuidPath, Kind::File, "79f0049a-4098-8642-ab92-e65be0885f9\n"}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049a-4098-8642-ab92-e65be0885f9\": character "
     "24 '-' "
     "is not a hexadecimal digit (the last 16 digits have no dash: ab92e65be0885f95, not ab92-e65be0885f95)" +
         kRejects + rem("remove the dash at character 24: the file's form is 8-4-4-16 digits" + kAsInDefault),
     kImgNoTaNeeded,
     kUuidFailSummary},
    {"BadDigit",
     {{kUuidPath, Kind::File, "79f0049g-4098-8642-ab92e65be0885f95\n"}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049g-4098-8642-ab92e65be0885f95\": character 8 "
     "'g' is "
     "not a hexadecimal digit" +
         kRejects + rem("fix character 8: it must be a hexadecimal digit" + kAsInDefault),
     kImgNoTaNeeded,
     kUuidFailSummary},
    {"ShortLine",
     {{kUuidPath, Kind::File, "79f0049a-4098-8642-ab92e65be0885f9\n"}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049a-4098-8642-ab92e65be0885f9\": the line "
     "ends after "
     "34 characters, 35 are needed" +
         kRejects + rem("complete the line to 35 characters, from character 35 on" + kAsInDefault),
     kImgNoTaNeeded,
     kUuidFailSummary},
    {"EmptyFile",
     {{kUuidPath, Kind::File, ""}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"\": the line ends after 0 characters, 35 are "
     "needed" +
         kRejects + rem("complete the line to 35 characters, from character 1 on" + kAsInDefault),
     kImgNoTaNeeded,
     kUuidFailSummary},
    {"ZeroByte",
     {{kUuidPath, Kind::File, std::string("79f0049a-4098-8642-ab92\0e65be0885f95\n", 37)}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049a-4098-8642-ab92\\x00e65be0885f9\": "
     "character 24 "
     "is a zero byte, not a hexadecimal digit" +
         kRejects + rem("fix character 24: it must be a hexadecimal digit" + kAsInDefault),
     kImgNoTaNeeded,
     kUuidFailSummary},
    {"ControlCharacter",
     {{kUuidPath, Kind::File, "79f0049a-4098-8642-ab92e65be0885f9\r\n"}},
     "FAIL  uuid-file   /Customer/OPTEE_UUID first line \"79f0049a-4098-8642-ab92e65be0885f9\\x0d\": "
     "character 35 "
     "(byte 0x0d) is not a hexadecimal digit" +
         kRejects + rem("fix character 35: it must be a hexadecimal digit" + kAsInDefault),
     kImgNoTaNeeded,
     kUuidFailSummary},
    // Anything but a regular file is, to the library, a file it cannot open.
    {"Folder",
     {{kUuidPath, Kind::Dir, ""}},
     "warn  uuid-file   /Customer/OPTEE_UUID is not a regular file: the library takes it as a file that "
     "cannot "
     "be opened and uses the default UUID 79f0049a-4098-8642-ab92-e65be0885f95\n" +
         rem("replace /Customer/OPTEE_UUID with a regular file whose first line is the UUID "
             "(79f0049a-4098-8642-ab92e65be0885f95 for the default one), or remove it"),
     kImgNoTaFile,
     "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n"},
    // Resolved inside the tree, where the target is not.
    {"DanglingLinkIsMissing",
     {{kUuidPath, Kind::Link, "/Customer/elsewhere"}},
     kImgUuidMissing,
     kImgNoTaFile,
     "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n"},
};

class UuidFile : public ::testing::TestWithParam<UuidLine> {};
TEST_P(UuidFile, WholeOutput) {
    const UuidLine &p = GetParam();
    check({p.name, &kImage, kRoot, p.tree, kFirstGen, nullptr,
           p.summary.find("FAIL (") != std::string::npos ? 1 : 0,
           kImgNoDriver + kImgSupplicant + p.uuidLine + p.taLine + kImgOffline + kImgLevelMissing + p.summary,
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, UuidFile, ::testing::ValuesIn(kUuidLines), caseName<UuidLine>);

// --- the debug level file and, at level 2, the profile file -----------------

struct LevelLine {
    const char *name;
    std::vector<Entry> tree;
    std::string levelLine;
    bool warns;
};

const char kLevelPath[] = "root/Customer/varnok.ini";
const char kProfilePath[] = "root/tmp/decrypt_profile.txt";
const std::string kLevel2 =
    "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=2\": level 2, "
    "announced and sent to the trusted application (command 265); reports go to ";
const std::string kLevel2Warn = "warn" + kLevel2.substr(4);
const std::string kRemoveProfile = "remove /tmp/decrypt_profile.txt: the library creates its own file there";

const LevelLine kLevelLines[] = {
    {"LevelZeroAnnounced",
     {{kLevelPath, Kind::File, "debug_log_level=0\n"}},
     "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=0\": level 0, announced and sent "
     "to the "
     "trusted application (command 265); no reports\n",
     false},
    {"LevelOneToStandardError",
     {{kLevelPath, Kind::File, "debug_log_level==1=5\n"}},
     "ok    level-file  /Customer/varnok.ini first line \"debug_log_level==1=5\": level 1, announced and "
     "sent to the "
     "trusted application (command 265); reports go to standard error\n",
     false},
    {"UnsupportedLevel",
     {{kLevelPath, Kind::File, "debug_log_level=-7\n"}},
     "warn  level-file  /Customer/varnok.ini first line \"debug_log_level=-7\": level -7, announced and sent "
     "to the "
     "trusted application (command 265), but not supported: each profiled request prints \"we don't support "
     "this "
     "log level -7\" and reports go to standard error\n" +
         rem("set debug_log_level to 0, 1 or 2"),
     true},
    {"NoKey",
     {{kLevelPath, Kind::File, "log_level=2\n"}},
     "warn  level-file  /Customer/varnok.ini first line \"log_level=2\" does not start with debug_log_level: "
     "level "
     "0, nothing announced, no reports\n" +
         rem("start the first line with debug_log_level= and the level (0, 1 or 2)"),
     true},
    {"Folder",
     {{kLevelPath, Kind::Dir, ""}},
     "warn  level-file  /Customer/varnok.ini is not a regular file: the library takes it as a file that "
     "cannot "
     "be opened: level 0, nothing announced, no reports\n" +
         rem("replace /Customer/varnok.ini with a regular file whose first line is debug_log_level=N, or "
             "remove it"),
     true},
    {"ProfileCreated",
     {{kLevelPath, Kind::File, "debug_log_level=2\n"}, {"root/tmp", Kind::Dir, ""}},
     kLevel2 + "/tmp/decrypt_profile.txt, which is absent and would be created (mode 0644 less the umask)\n",
     false},
    {"ProfileFolderMissing",
     {{kLevelPath, Kind::File, "debug_log_level=2\n"}},
     kLevel2Warn +
         "/tmp/decrypt_profile.txt, which is absent and cannot be created (its folder: No such file or "
         "directory): requests go on unprofiled\n" +
         rem("give the media process's user a folder it may write for /tmp/decrypt_profile.txt, or set "
             "debug_log_level=1 for reports on standard error"),
     true},
    {"ProfileAccepted",
     {{kLevelPath, Kind::File, "debug_log_level=2\n"}, {kProfilePath, Kind::File, "old"}},
     kLevel2 + "/tmp/decrypt_profile.txt, which would be accepted (a regular file of this user's with one "
               "link) and "
               "emptied at the first profiled request\n",
     false},
    {"ProfileSymbolicLink",
     {{kLevelPath, Kind::File, "debug_log_level=2\n"}, {kProfilePath, Kind::Link, "/etc/shadow"}},
     kLevel2Warn +
         "/tmp/decrypt_profile.txt, which would be refused: a symbolic link (the library does not follow one "
         "there): requests go on unprofiled\n" +
         rem(kRemoveProfile),
     true},
    {"ProfileHardLink",
     {{kLevelPath, Kind::File, "debug_log_level=2\n"},
      {"root/tmp/other", Kind::File, "x"},
      {kProfilePath, Kind::HardLink, "root/tmp/other"}},
     kLevel2Warn +
         "/tmp/decrypt_profile.txt, which would be refused: it has more than one link (a hard link "
         "to another "
         "file): requests go on unprofiled\n" +
         rem(kRemoveProfile),
     true},
    {"ProfileIsAFolder",
     {{kLevelPath, Kind::File, "debug_log_level=2\n"}, {kProfilePath, Kind::Dir, ""}},
     kLevel2Warn +
         "/tmp/decrypt_profile.txt, which would be refused: it is not a regular file: requests go on "
         "unprofiled\n" +
         rem(kRemoveProfile),
     true},
};

class LevelFile : public ::testing::TestWithParam<LevelLine> {};
TEST_P(LevelFile, WholeOutput) {
    const LevelLine &p = GetParam();
    const std::string summary =
        p.warns ? "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n" : "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n";
    check(
        {p.name, &kImage, kRoot, p.tree, kFirstGen, nullptr, 0,
         kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + p.levelLine + summary,
         nullptr});
    // Looking never changes the profile file.
    if (p.name == std::string("ProfileAccepted")) {
        vt::Fresh([&p] {
            makeTree(p.tree);
            runDoctor(kImage, kRoot);
            EXPECT_EQ(vt::ReadFile(kProfilePath), "old");
        });
    }
}
INSTANTIATE_TEST_SUITE_P(Doctor, LevelFile, ::testing::ValuesIn(kLevelLines), caseName<LevelLine>);

// --- resolution under --root never leaves the tree -------------------------

// from -> /<folder>/l2 -> ... -> /<folder>/l<links> -> target: `links`
// symbolic links in all, as the device's kernel would count them.
void makeChain(const std::string &from, int links, const std::string &target,
               const std::string &folder = "chain") {
    makeFolders("root/" + folder);
    for (int i = 1; i <= links; ++i) {
        const std::string at = i == 1 ? from : "root/" + folder + "/l" + std::to_string(i);
        const std::string to = i == links ? target : "/" + folder + "/l" + std::to_string(i + 1);
        makeFolders(parentOf(at));
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at << ": " << strerror(errno);
    }
}

std::string caseFolder() {
    char here[PATH_MAX];
    return getcwd(here, sizeof here) != nullptr ? here : "";
}

struct Chain {
    // cppcheck-suppress unusedStructMember ; read by the name generator
    const char *name;
    const char *from; // the device file the chain starts at
    int links;        // 40 resolves on the device, 41 is one too many
    bool absolute;    // the last link names the host file by its absolute path, else by ../
    std::string line; // what the doctor says of it
    std::string summary;
};

const std::string kLoopLevel =
    "warn  level-file  /Customer/varnok.ini cannot be opened (Too many levels of symbolic links): taken as "
    "missing: level 0, nothing announced, no reports\n";

const std::string kLoopLevelRemedy =
    rem("let the media process's user read /Customer/varnok.ini, or remove it for level 0");
const Chain kChains[] = {
    {"Level40Absolute", kLevelPath, 40, true, kImgLevelMissing, "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n"},
    {"Level40DotDot", kLevelPath, 40, false, kImgLevelMissing, "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n"},
    {"Level41Absolute", kLevelPath, 41, true, kLoopLevel + kLoopLevelRemedy,
     "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n"},
    {"Level41DotDot", kLevelPath, 41, false, kLoopLevel + kLoopLevelRemedy,
     "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n"},
    {"Uuid41Absolute", kUuidPath, 41, true,
     "warn  uuid-file   /Customer/OPTEE_UUID cannot be opened (Too many levels of symbolic links): the "
     "library "
     "takes it as missing and uses the default UUID 79f0049a-4098-8642-ab92-e65be0885f95\n" +
         rem("let the media process's user read /Customer/OPTEE_UUID, or remove it to use the default UUID"),
     "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n"},
};

// The host's file holds a level and a UUID that no line above shows.
class LinkChain : public ::testing::TestWithParam<Chain> {};
TEST_P(LinkChain, StaysInTheTree) {
    const Chain &p = GetParam();
    vt::Fresh([&p] {
        makeTree({{"root", Kind::Dir, ""}, {"outside", Kind::File, "debug_log_level=1\n"}});
        const std::string host = caseFolder() + "/outside";
        // From /chain, ../../outside is the host's file; in the tree, /outside.
        makeChain(p.from, p.links, p.absolute ? host : "../../outside");
        const Outcome r = runDoctor(kImage, kRoot);
        const bool uuid = p.from == std::string(kUuidPath);
        EXPECT_EQ(r.out, kImgNoDriver + kImgSupplicant + (uuid ? p.line : kImgUuidMissing) + kImgNoTaFile +
                             kImgOffline + (uuid ? kImgLevelMissing : p.line) + p.summary);
    });
}
INSTANTIATE_TEST_SUITE_P(Doctor, LinkChain, ::testing::ValuesIn(kChains), caseName<Chain>);

// Forty links that stay in the tree resolve, as on the device.
TEST(Doctor, FortyLinksInsideTheTreeResolve) {
    vt::Fresh([] {
        makeTree({{"root/etc/level", Kind::File, "debug_log_level=1\n"}});
        makeChain(kLevelPath, 40, "/etc/level");
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(r.out,
                  kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
                      "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=1\": level 1, "
                      "announced and sent to the trusted application (command 265); reports go to "
                      "standard error\n"
                      "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n");
    });
}

// The stat checks resolve in the tree too: a trusted application's file,
// a device node and the profile file's folder, each behind 41 links to
// what the host has.
TEST(Doctor, StatChecksStayInTheTree) {
    vt::Fresh([] {
        makeTree({{kLevelPath, Kind::File, "debug_log_level=2\n"},
                  {"outside/decrypt_profile.txt", Kind::File, ""},
                  {"outside.ta", Kind::File, "HSTO"}});
        const std::string here = caseFolder();
        makeChain(kTa, 41, here + "/outside.ta", "ta");
        makeChain("root/dev/tee0", 41, "/dev/null", "dev0");
        makeChain("root/tmp", 41, here + "/outside", "tmp0");
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(r.out,
                  "FAIL  driver      /dev/tee0 cannot be looked at (Too many levels of symbolic links)\n" +
                      rem("make /dev/tee0 the driver's device node, or a link that resolves to it") +
                      "skip  access      no client node to check (see driver)\n" + kImgSupplicant +
                      kImgUuidMissing +
                      "FAIL  ta-file     /lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta cannot be "
                      "looked at (Too many levels of symbolic links)\n" +
                      rem("make /lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta the trusted "
                          "application's file, or a link that resolves to it") +
                      kImgOffline + kLevel2Warn +
                      "/tmp/decrypt_profile.txt, which cannot be looked at (Too many levels of symbolic "
                      "links): requests go on unprofiled\n" +
                      rem("make the folder of /tmp/decrypt_profile.txt one that resolves, or set "
                          "debug_log_level=1 for reports on standard error") +
                      "summary: 2 FAIL (driver, ta-file), 1 warn, 1 ok, 4 skip\n");
    });
}

// A tree however deep is walked with a bounded number of descriptors:
// 300 levels, with a ".." on the way, under a limit of 64 open files.
TEST(Doctor, DeepTreeUnderALowDescriptorLimit) {
    vt::Fresh([] {
        makeTree({{"root", Kind::Dir, ""}});
        std::string deep;
        for (int i = 0; i < 300; ++i) {
            deep += "/d";
        }
        makeFolders("root" + deep);
        vt::WriteFile("root" + deep + "/varnok.ini", "debug_log_level=1\n");
        ASSERT_EQ(symlink((deep + "/../d").c_str(), "root/Customer"), 0);
        struct rlimit low;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &low), 0);
        low.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
            GTEST_SKIP() << "the descriptor limit cannot be lowered here (valgrind keeps its own): "
                         << strerror(errno);
        }
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(r.out,
                  kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
                      "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=1\": level 1, "
                      "announced and sent to the trusted application (command 265); reports go to "
                      "standard error\n"
                      "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n");
    });
}

// Deeper than PATH_MAX on the host, an ordinary path on the device.
TEST(Doctor, PathLongerThanTheHostsLimitIsRead) {
    vt::Fresh([] {
        makeTree({{"root", Kind::Dir, ""}});
        const std::string part(250, 'd');
        std::string first;
        std::string second;
        for (int i = 0; i < 9; ++i) {
            first += "/" + part;
            second += "/" + part;
        }
        ASSERT_GT(std::string("root").size() + first.size() + second.size(), size_t{PATH_MAX});
        // Made a folder at a time: the whole path is too long for mkdir.
        const int top = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir("root"), 0);
        for (int i = 0; i < 18; ++i) {
            ASSERT_EQ(mkdir(part.c_str(), 0755), 0);
            ASSERT_EQ(chdir(part.c_str()), 0);
        }
        vt::WriteFile("varnok.ini", "debug_log_level=1\n");
        ASSERT_EQ(fchdir(top), 0);
        close(top);
        ASSERT_EQ(symlink(first.c_str(), "root/half"), 0);
        ASSERT_EQ(symlink(("/half" + second).c_str(), "root/Customer"), 0);
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(r.out,
                  kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
                      "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=1\": level 1, "
                      "announced and sent to the trusted application (command 265); reports go to "
                      "standard error\n"
                      "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n");
    });
}

// Root reads every file and owns what it plants: these cases run as the
// user "nobody" when the tests run as root.
void dropRoot() {
    if (geteuid() != 0) {
        return;
    }
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_EQ(chmod(".", 0711), 0); // the case folder, for the relative paths
    ASSERT_TRUE(setgroups(0, nullptr) == 0 && setgid(nobody != nullptr ? nobody->pw_gid : 65534) == 0 &&
                setuid(nobody != nullptr ? nobody->pw_uid : 65534) == 0);
}

// A file this user may not read is missing to the library.
TEST(Doctor, UnreadableFilesAreMissingToTheLibrary) {
    vt::Fresh([] {
        makeTree({{kUuidPath, Kind::File, "12345678-9abc-def0-0123456789abcdef\n"},
                  {kLevelPath, Kind::File, "debug_log_level=1\n"}});
        ASSERT_EQ(chmod(kUuidPath, 0), 0);
        ASSERT_EQ(chmod(kLevelPath, 0), 0);
        dropRoot();
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(
            r.out,
            kImgNoDriver + kImgSupplicant +
                "warn  uuid-file   /Customer/OPTEE_UUID cannot be opened (Permission denied): the "
                "library takes it as missing and uses the default UUID "
                "79f0049a-4098-8642-ab92-e65be0885f95\n" +
                rem("let the media process's user read /Customer/OPTEE_UUID, or remove it to use the "
                    "default UUID") +
                kImgNoTaFile + kImgOffline +
                "warn  level-file  /Customer/varnok.ini cannot be opened (Permission denied): taken as "
                "missing: level 0, nothing announced, no reports\n" +
                rem("let the media process's user read /Customer/varnok.ini, or remove it for level 0") +
                "summary: 0 FAIL, 4 warn, 0 ok, 4 skip\n");
        EXPECT_EQ(r.status, 0);
    });
}

// Another user's tee-supplicant: its program cannot be looked at, which is
// not "not running".
TEST(Doctor, SupplicantThatCannotBeCheckedAsThisUser) {
    vt::Fresh([] {
        makeTree({{"sbin/tee-supplicant", Kind::File, "ELF"},
                  {"secret/tee-supplicant", Kind::File, "ELF"},
                  {"proc/77/comm", Kind::File, "tee-supplicant\n"},
                  {"proc/77/exe", Kind::Link, "../../secret/tee-supplicant"}});
        ASSERT_EQ(chmod("secret", 0), 0);
        dropRoot();
        const Outcome r = runDoctor(kBoard, {});
        EXPECT_NE(
            r.out.find("warn  supplicant  cannot be checked as this user: pid 77 is named tee-supplicant, "
                       "but its program cannot be looked at (Permission denied)\n" +
                       rem("run the doctor as root, which may look at pid 77's program")),
            std::string::npos)
            << r.out;
        chmod("secret", 0755);
    });
}

// A 32-bit time_t build says what becomes of profiling after 2038, at any
// level but 0.
TEST(Doctor, ThirtyTwoBitTimeIsSaidAtANonzeroLevel) {
    struct Level {
        const char *line;
        std::string said;
    };
    const std::string clock =
        "; this build has 32-bit time_t: once the clock passes January 2038 every request "
        "counts as 1 ms and no report is made\n" +
        rem("build the library and the tools with 64-bit time_t (-D_TIME_BITS=64 "
            "-D_FILE_OFFSET_BITS=64)");
    const Level levels[] = {
        {"debug_log_level=0\n", "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=0\": "
                                "level 0, announced and sent to "
                                "the trusted application (command 265); no reports\n"},
        {"debug_log_level=1\n", "warn  level-file  /Customer/varnok.ini first line \"debug_log_level=1\": "
                                "level 1, announced and sent to "
                                "the trusted application (command 265); reports go to standard error" +
                                    clock},
    };
    for (const Level &l : levels) {
        vt::Fresh([&l] {
            makeTree({{kLevelPath, Kind::File, l.line}});
            doctor::Setup setup = kImage;
            setup.timeBits = 32;
            const Outcome r = runDoctor(setup, kRoot);
            const size_t at = r.out.find("level-file") - 6;
            EXPECT_EQ(r.out.substr(at, r.out.find("summary:") - at), l.said);
        });
    }
}

// A profile file planted by another user is refused; only root can plant one.
TEST(Doctor, ProfileFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant another user's file";
    }
    vt::Fresh([] {
        makeTree({{kLevelPath, Kind::File, "debug_log_level=2\n"}, {kProfilePath, Kind::File, ""}});
        ASSERT_EQ(chmod(kProfilePath, 0666), 0);
        dropRoot();
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(
            r.out,
            kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + kLevel2Warn +
                "/tmp/decrypt_profile.txt, which would be refused: it belongs to another user (uid 0; this "
                "process runs as uid " +
                std::to_string(geteuid()) + "): requests go on unprofiled\n" + rem(kRemoveProfile) +
                "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n");
    });
}

// --- the trusted application's file, on a board, in both client modes ------

struct TaFile {
    const char *name;
    std::vector<Entry> tree;
    std::string line; // the ta-file line, and its remedy
    bool fails;
    bool needsDigest; // only a build with SHA-256 can tell
};

const char kTaOld[] = "lib/optee_armtz/79f0049a-4098-8642-ab92e65be0885f95.ta";
const std::string kTaLive = "lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta";
const std::string kReinstall = rem(
    "install the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this secure OS in its place");
const std::string kDamaged =
    rem("the file is damaged: reinstall the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this "
        "secure OS");
const std::string kTaCannot = "FAIL  ta-file     " + kTaLive + " cannot be a trusted application: ";

// The intact file with one byte of its image changed.
std::string changedByte(std::string ta) {
    ta[ta.size() - 3] = static_cast<char>(ta[ta.size() - 3] ^ 0x20);
    return ta;
}
const std::string kPlainTa = makeTa(0, "plain image");
const std::string kEncryptedTa = makeTa(2, "ciphertext", 512);
const std::string kSubkeyTa = makeTa(3, "subkey and the trusted application");

const TaFile kTaFiles[] = {
    {"CanonicalName",
     {{kTaLive.c_str(), Kind::File, kSignedTa}},
     "ok    ta-file     " + kTaLive + " (" + kSignedTaSize + "), the name tee-supplicant tries first\n",
     false,
     false},
    {"OlderName",
     {{kTaOld, Kind::File, kSignedTa}},
     std::string("ok    ta-file     ") + kTaOld + " (" + kSignedTaSize +
         "), the older name, which tee-supplicant tries after the canonical one\n",
     false,
     false},
    {"CanonicalBeforeOlder",
     {{kTaLive.c_str(), Kind::File, kPlainTa}, {kTaOld, Kind::File, kSignedTa}},
     "ok    ta-file     " + kTaLive + " (" + std::to_string(kPlainTa.size()) + " bytes, " + whole("a plain") +
         "), the name tee-supplicant tries first\n",
     false,
     false},
    {"Encrypted",
     {{kTaLive.c_str(), Kind::File, kEncryptedTa}},
     "ok    ta-file     " + kTaLive + " (" + std::to_string(kEncryptedTa.size()) + " bytes, " +
         whole("an encrypted") + "), the name tee-supplicant tries first\n",
     false,
     false},
    {"SubkeyNeedsTheKeys",
     {{kTaLive.c_str(), Kind::File, kSubkeyTa}},
     "ok    ta-file     " + kTaLive + " (" + std::to_string(kSubkeyTa.size()) +
         " bytes, a subkey-signed trusted application: its digest chain needs the subkey's key, not "
         "checked), "
         "the name tee-supplicant tries first\n",
     false,
     false},
    {"OtherDigestAlgorithm",
     {{kTaLive.c_str(), Kind::File, makeTa(0, "image", 256, 0x70005830u)}},
     "ok    ta-file     " + kTaLive +
         " (313 bytes, a plain signed trusted application: its sizes add up; its digest (algorithm "
         "0x70005830) is not SHA-256, not checked), the name tee-supplicant tries first\n",
     false,
     false},
    {"Empty", {{kTaLive.c_str(), Kind::File, ""}}, kTaCannot + "it is empty\n" + kReinstall, true, false},
    {"ShorterThanTheHeader",
     {{kTaOld, Kind::File, "HSTO" + std::string(15, '\x01')}},
     std::string("FAIL  ta-file     ") + kTaOld +
         " cannot be a trusted application: it holds 19 bytes, fewer than a signed trusted application's "
         "header (20)\n" +
         kReinstall,
     true,
     false},
    {"CutShort",
     {{kTaLive.c_str(), Kind::File, kSignedTa.substr(0, kSignedTa.size() - 1)}},
     kTaCannot + "it is cut short: its header's sizes add up to " + std::to_string(kSignedTa.size()) +
         " bytes, the file holds " + std::to_string(kSignedTa.size() - 1) +
         " (a bootstrap signed trusted application)\n" + kDamaged,
     true,
     false},
    {"LongerThanItsHeaderSays",
     {{kTaLive.c_str(), Kind::File, kSignedTa + "tail"}},
     kTaCannot + "it is longer than its header says: its header's sizes add up to " +
         std::to_string(kSignedTa.size()) + " bytes, the file holds " + std::to_string(kSignedTa.size() + 4) +
         " (a bootstrap signed trusted application)\n" + kDamaged,
     true,
     false},
    {"OneByteChanged",
     {{kTaLive.c_str(), Kind::File, changedByte(kSignedTa)}},
     kTaCannot +
         "it is damaged: the SHA-256 digest of its header and image does not match the one its header holds "
         "(a bootstrap signed trusted application)\n" +
         kDamaged,
     true,
     true},
    {"UnknownImageType",
     {{kTaLive.c_str(), Kind::File, makeTa(9, "image")}},
     kTaCannot +
         "its header names image type 9, which no secure OS loads (0 plain, 1 bootstrap, 2 encrypted, 3 "
         "subkey)\n" +
         kReinstall,
     true,
     false},
    {"WrongMagic",
     {{kTaLive.c_str(), Kind::File,
       "\x7f"
       "ELF" +
           std::string(40, '\0')}},
     kTaCannot +
         "it does not start with a signed trusted application's magic 0x4f545348 (\"HSTO\"): its first 4 "
         "bytes "
         "are 7f 45 4c 46\n" +
         kReinstall,
     true,
     false},
    {"NotARegularFile",
     {{kTaLive.c_str(), Kind::Dir, ""}},
     "FAIL  ta-file     " + kTaLive + " is not a regular file: tee-supplicant cannot load it\n" +
         rem("replace " + kTaLive + " with the signed trusted application's file"),
     true,
     false},
};

using TaCase = InMode<TaFile>;
const std::string kBoardSupplicant =
    "warn  supplicant  not running: only a trusted application built into the "
    "secure OS can be opened; one installed as a .ta file needs it\n" +
    rem("install tee-supplicant (Debian: the tee-supplicant package) and start it");

class TaFiles : public ::testing::TestWithParam<TaCase> {};
TEST_P(TaFiles, NamesWhatWasFoundAndWhyItCannotLoad) {
    const TaCase &p = GetParam();
    if (p.failure.needsDigest && !VARNOK_DOCTOR_SHA256) {
        GTEST_SKIP() << "this build has no SHA-256 (nettle-dev): the digest is not checked";
    }
    const bool upstream = p.client == kUpstream;
    check({p.failure.name,
           &kBoard,
           {},
           p.failure.tree,
           p.client,
           nullptr,
           1,
           kBoardNoDriver + kBoardSupplicant + kUuidMissing + p.failure.line +
               (upstream ? kContextFallback : kContextNamed) + kSessionOpen + kLevelMissing +
               (p.failure.fails ? "summary: 2 FAIL (driver, ta-file), 1 warn, 4 ok, 1 skip\n"
                                : "summary: 1 FAIL (driver), 1 warn, 5 ok, 1 skip\n"),
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, TaFiles, ::testing::ValuesIn(overBothClients(kTaFiles)),
                         clientCaseName<TaFile>);

// --- what the secure OS answers for the file the ta-file check saw ----------

// OP-TEE answers an empty file with OUT_OF_MEMORY and a damaged one with
// SECURITY, as it does one signed with another key: the session's cause
// follows what the ta-file check found.
struct TaAnswer {
    const char *name;
    std::string ta; // the file's bytes at the canonical name
    TEEC_Result result;
    std::string taLine;
    std::string
        session; // after "FAIL  session     <uuid>, public login: <answer> from TEEC_ORIGIN_TEE (3): "
    std::string remedy;
    bool needsDigest;
};

const TaAnswer kTaAnswers[] = {
    {"EmptyFileOutOfMemory", "", TEEC_ERROR_OUT_OF_MEMORY, kTaCannot + "it is empty\n" + kReinstall,
     "the secure OS could not load " + kTaLive +
         ": it is empty (see ta-file), which it answers as out of memory",
     "install the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this secure OS in place of " +
         kTaLive,
     false},
    {"CutFileOutOfMemory", kSignedTa.substr(0, 100), TEEC_ERROR_OUT_OF_MEMORY,
     kTaCannot + "it is cut short: its header's sizes add up to " + std::to_string(kSignedTa.size()) +
         " bytes, the file holds 100 (a bootstrap signed trusted application)\n" + kDamaged,
     "the secure OS could not load " + kTaLive +
         ": it is cut short (see ta-file), which it answers as out of memory",
     "install the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this secure OS in place of " +
         kTaLive,
     false},
    {"CutFileSecurity", kSignedTa.substr(0, 100), TEEC_ERROR_SECURITY,
     kTaCannot + "it is cut short: its header's sizes add up to " + std::to_string(kSignedTa.size()) +
         " bytes, the file holds 100 (a bootstrap signed trusted application)\n" + kDamaged,
     "the secure OS refused " + kTaLive + ", which is damaged (see ta-file)",
     "the file is damaged: reinstall the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this "
     "secure OS",
     false},
    {"ChangedFileSecurity", changedByte(kSignedTa), TEEC_ERROR_SECURITY,
     kTaCannot +
         "it is damaged: the SHA-256 digest of its header and image does not match the one its header holds "
         "(a bootstrap signed trusted application)\n" +
         kDamaged,
     "the secure OS refused " + kTaLive + ", which is damaged (see ta-file)",
     "the file is damaged: reinstall the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this "
     "secure OS",
     true},
    {"IntactFileSecurity", kSignedTa, TEEC_ERROR_SECURITY,
     "ok    ta-file     " + kTaLive + " (" + kSignedTaSize + "), the name tee-supplicant tries first\n",
     kTaLive +
         " is whole (its SHA-256 digest matches), so its signature failed: it is signed with another key "
         "than the secure OS's",
     "sign 79f0049a-4098-8642-ab92-e65be0885f95.ta with this secure OS's key (the one its build verifies "
     "with), or install the one built for it",
     true},
};

using TaAnswerCase = InMode<TaAnswer>;
class TaAnswers : public ::testing::TestWithParam<TaAnswerCase> {};
TEST_P(TaAnswers, TheSessionsCauseFollowsTheFile) {
    const TaAnswer &p = GetParam().failure;
    const bool upstream = GetParam().client == kUpstream;
    if (p.needsDigest && !VARNOK_DOCTOR_SHA256) {
        GTEST_SKIP() << "this build has no SHA-256 (nettle-dev): the digest is not checked";
    }
    const bool taFails = p.taLine.rfind("FAIL", 0) == 0;
    const TEEC_Result result = p.result;
    check({p.name,
           &kBoard,
           {},
           {{kTaLive.c_str(), Kind::File, p.ta}},
           GetParam().client,
           [result] { failOpen(result, TEEC_ORIGIN_TEE); },
           1,
           kBoardNoDriver + kBoardSupplicant + kUuidMissing + p.taLine +
               (upstream ? kContextFallback : kContextNamed) +
               "FAIL  session     79f0049a-4098-8642-ab92-e65be0885f95, public login: " + resultName(result) +
               " from TEEC_ORIGIN_TEE (3): " + p.session + "\n" + rem(p.remedy) + kLevelMissing +
               (taFails ? "summary: 3 FAIL (driver, ta-file, session), 1 warn, 3 ok, 1 skip\n"
                        : "summary: 2 FAIL (driver, session), 1 warn, 4 ok, 1 skip\n"),
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, TaAnswers, ::testing::ValuesIn(overBothClients(kTaAnswers)),
                         clientCaseName<TaAnswer>);

// --- who may open the client node (--user) ---------------------------------

// The tree's accounts: the test's own user owns the node, its group is
// "tee"; media is in it, tv is not.
// Listed first, so that they name the test's own user and group even when
// that is root.
void writeAccounts(const std::string &etc) {
    makeFolders(etc);
    vt::WriteFile(etc + "/passwd", "owner:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                       "::/:/bin/false\n"
                                       "root:x:0:0:root:/root:/bin/sh\n"
                                       "media:x:54321:54321::/:/bin/false\n"
                                       "tv:x:54322:54322::/:/bin/false\n");
    vt::WriteFile(etc + "/group", "tee:x:" + std::to_string(getgid()) +
                                      ":owner,media\nroot:x:0:\nmedia:x:54321:\ntv:x:54322:\n");
}

// A device's accounts, where nobody shares a group with root.
void writeDeviceAccounts() {
    makeFolders("etc");
    vt::WriteFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nmedia:x:54321:54321::/:/bin/false\n");
    vt::WriteFile("etc/group", "root:x:0:\nmedia:x:54321:\n");
}

struct Access {
    const char *name;
    mode_t mode;
    const char *user;
    std::string line; // the access line, and its remedy
};

const Access kAccesses[] = {
    {"MemberOfTheGroup", 0660, "media",
     "ok    access      user media (uid 54321) may read and write /dev/tee0 (-rw-rw---- owner:tee), through "
     "the "
     "group tee; ACLs are not checked\n"},
    {"NotInTheGroup", 0660, "tv",
     "FAIL  access      user tv (uid 54322) may not read and write /dev/tee0 (-rw-rw---- owner:tee); the "
     "group tee "
     "would grant it; ACLs are not checked\n" +
         rem("add tv to the members of the group tee in the tree's root/etc/group (the line tee:x:" +
             std::to_string(getgid()) + ":...), or in the recipe that makes the image's accounts")},
    {"GroupWithoutReadAndWrite", 0604, "media",
     "FAIL  access      user media (uid 54321) may not read and write /dev/tee0 (-rw----r-- owner:tee); it "
     "is in "
     "the group tee, which has no read and write; ACLs are not checked\n" +
         rem("give the group tee read and write on /dev/tee0 (a udev rule in the image: MODE=\"0660\")")},
    {"NoGroupGrantsIt", 0600, "tv",
     "FAIL  access      user tv (uid 54322) may not read and write /dev/tee0 (-rw------- owner:tee); no "
     "group "
     "grants it; ACLs are not checked\n" +
         rem("give /dev/tee0 a group with read and write (a udev rule in the image: GROUP=\"teeclnt\", "
             "MODE=\"0660\") and add tv to that group in the tree's root/etc/group")},
    {"Others", 0666, "tv",
     "ok    access      user tv (uid 54322) may read and write /dev/tee0 (-rw-rw-rw- owner:tee), through its "
     "mode "
     "for others; ACLs are not checked\n"},
    {"Root", 0600, "root",
     "ok    access      user root (uid 0) may read and write /dev/tee0 (-rw------- owner:tee), as root; ACLs "
     "are "
     "not checked\n"},
    {"UnknownUser", 0660, "nobody2",
     "FAIL  access      no user nobody2 in /etc/passwd\n" +
         rem("give --user the name of the user the media process runs as")},
};

class UserAccess : public ::testing::TestWithParam<Access> {};
TEST_P(UserAccess, FromTheTreesAccounts) {
    const Access &p = GetParam();
    check({p.name,
           &kImage,
           {"--root", "root", "--user", p.user},
           {{"root/dev/tee0", Kind::File, ""}},
           kFirstGen,
           [&p] {
               writeAccounts("root/etc");
               ASSERT_EQ(chmod("root/dev/tee0", p.mode), 0);
           },
           p.line.rfind("FAIL", 0) == 0 ? 1 : 0,
           "warn  driver      /dev/tee0 without /dev/teepriv0: tee-supplicant has no node to serve, so no "
           "trusted "
           "application can be loaded from the file system\n" +
               rem("build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the supplicant's "
                   "node "
                   "beside the client's") +
               p.line + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + kImgLevelMissing +
               (p.line.rfind("FAIL", 0) == 0 ? "summary: 1 FAIL (access), 2 warn, 2 ok, 3 skip\n"
                                             : "summary: 0 FAIL, 2 warn, 3 ok, 3 skip\n"),
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, UserAccess, ::testing::ValuesIn(kAccesses), caseName<Access>);

// --- the tree's passwd and group, read as the C library reads them ---------

// Each case changes the accounts writeAccounts made; --user media, and the
// node is 0660 owner:tee.
struct AccountsCase {
    const char *name;
    std::function<void()> change;
    std::string line; // the access line, and its remedy
};

const std::string kMediaInTee =
    "ok    access      user media (uid 54321) may read and write /dev/tee0 (-rw-rw---- "
    "owner:tee), through the group tee; ACLs are not checked\n";
const std::string kAccountsUnread = rem("make /etc/passwd and /etc/group the device's regular account files");

const AccountsCase kAccountsCases[] = {
    // Never opened: a FIFO would block the run, a device would be the host's.
    {"PasswdIsAFifo",
     [] { ASSERT_TRUE(unlink("root/etc/passwd") == 0 && mkfifo("root/etc/passwd", 0644) == 0); },
     "FAIL  access      /etc/passwd is a FIFO, not a regular file: its accounts are not read\n" +
         kAccountsUnread},
    {"GroupIsAFolder",
     [] { ASSERT_TRUE(unlink("root/etc/group") == 0 && mkdir("root/etc/group", 0755) == 0); },
     "FAIL  access      /etc/group is a folder, not a regular file: its accounts are not read\n" +
         kAccountsUnread},
    {"GroupLargerThanTheBound", [] { ASSERT_EQ(truncate("root/etc/group", (off_t{64} << 20) + 1), 0); },
     "FAIL  access      /etc/group is larger than 64 MiB (67108865 bytes): not read: its accounts are not "
     "read\n" +
         kAccountsUnread},
    // A whole line, however long: media is the last of 2,000 members.
    {"LongMemberList",
     [] {
         std::string members;
         for (int i = 0; i < 1999; ++i) {
             members += "member" + std::to_string(i) + ",";
         }
         vt::WriteFile("root/etc/group", "tee:x:" + std::to_string(getgid()) + ":" + members + "media\n");
     },
     kMediaInTee},
    // A malformed line is skipped, as the C library skips it: its empty uid
    // is not root's, and the next line is the user.
    {"MalformedLineSkipped",
     [] {
         vt::WriteFile("root/etc/passwd",
                       "# accounts\n\nmedia:x::0::/:/bin/false\nmedia:x:54321:54321::/:/bin/false\n"
                       "owner:x:" +
                           std::to_string(getuid()) + ":0::/:/bin/false\n");
     },
     kMediaInTee},
    {"OnlyMalformedLines",
     [] { vt::WriteFile("root/etc/passwd", "media:x::0::/:/bin/false\nmedia:x:54321\n"); },
     "FAIL  access      no user media in /etc/passwd\n" +
         rem("give --user the name of the user the media process runs as")},
    // Names from the tree are escaped: no terminal sequence, no invalid UTF-8.
    {"NamesEscaped",
     [] {
         vt::WriteFile("root/etc/group", "t\x1b[2Jee\xff:x:" + std::to_string(getgid()) +
                                             ":owner,media\nroot:x:0:\nmedia:x:54321:\n");
     },
     "ok    access      user media (uid 54321) may read and write /dev/tee0 (-rw-rw---- "
     "owner:t\\x1b[2Jee\\xff), "
     "through the group t\\x1b[2Jee\\xff; ACLs are not checked\n"},
};

class TreeAccounts : public ::testing::TestWithParam<AccountsCase> {};
TEST_P(TreeAccounts, ReadAsTheCLibraryReadsThem) {
    const AccountsCase &p = GetParam();
    const bool fails = p.line.rfind("FAIL", 0) == 0;
    check({p.name,
           &kImage,
           {"--root", "root", "--user", "media"},
           {{"root/dev/tee0", Kind::File, ""}},
           kFirstGen,
           [&p] {
               writeAccounts("root/etc");
               ASSERT_EQ(chmod("root/dev/tee0", 0660), 0);
               p.change();
           },
           fails ? 1 : 0,
           "warn  driver      /dev/tee0 without /dev/teepriv0: tee-supplicant has no node to serve, so no "
           "trusted "
           "application can be loaded from the file system\n" +
               rem("build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the supplicant's "
                   "node "
                   "beside the client's") +
               p.line + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + kImgLevelMissing +
               (fails ? "summary: 1 FAIL (access), 2 warn, 2 ok, 3 skip\n"
                      : "summary: 0 FAIL, 2 warn, 3 ok, 3 skip\n"),
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, TreeAccounts, ::testing::ValuesIn(kAccountsCases), caseName<AccountsCase>);

// A character device in the tree is the host's device: never opened (the
// host's /dev/zero, 1 5, would be read for ever). Only root makes one.
TEST(Doctor, AccountsThatAreADeviceAreNotOpened) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a device node";
    }
    vt::Fresh([] {
        makeTree({{"root/dev/tee0", Kind::File, ""}});
        writeAccounts("root/etc");
        ASSERT_EQ(unlink("root/etc/group"), 0);
        ASSERT_EQ(mknod("root/etc/group", S_IFCHR | 0644, makedev(1, 5)), 0) << strerror(errno);
        const Outcome r = runDoctor(kImage, {"--root", "root", "--user", "media"});
        EXPECT_NE(
            r.out.find("FAIL  access      /etc/group is a character device, not a regular file: its accounts "
                       "are not read\n"),
            std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 1);
    });
}

// JSON stays valid UTF-8 whatever bytes the tree's names hold, and a
// process's program cannot forge a line.
TEST(Doctor, TextFromOutsideIsEscaped) {
    vt::Fresh([] {
        makeTree({{"root/dev/tee0", Kind::File, ""}});
        writeAccounts("root/etc");
        vt::WriteFile("root/etc/group", "tee\xff\xfe:x:" + std::to_string(getgid()) + ":owner,media\n");
        const Outcome r = runDoctor(kImage, {"--root", "root", "--user", "media", "--json"});
        for (const char c : r.out) {
            EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80 && (c >= 0x20 || c == '\n')) << r.out;
        }
        EXPECT_NE(r.out.find("tee\\\\xff\\\\xfe"), std::string::npos) << r.out;
    });
    vt::Fresh([] {
        makeTree({{"sbin/tee-supplicant", Kind::File, "ELF"},
                  {"proc/99/comm", Kind::File, "tee-supplicant\n"},
                  {"proc/99/exe", Kind::Link, "/x\nok    session     forged\x1b[2J"}});
        const Outcome r = runDoctor(kBoard, {});
        EXPECT_EQ(r.out.find("\nok    session     forged"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("runs /x\\x0aok    session     forged\\x1b[2J, not sbin/tee-supplicant"),
                  std::string::npos)
            << r.out;
    });
}

// Under --root --user, the profile file is judged for the tree's user, not
// for whoever runs the doctor: the tree's /tmp and the file are this
// user's, media may neither create the file nor own it.
TEST(Doctor, ProfileFileJudgedForTheTreesUser) {
    struct Shape {
        bool fileThere;
        std::string said;
    };
    const std::string folder =
        rem("give the media process's user a folder it may write for "
            "/tmp/decrypt_profile.txt, or set debug_log_level=1 for reports on standard error");
    const Shape shapes[] = {
        {false,
         "/tmp/decrypt_profile.txt, which is absent and cannot be created (its folder: Permission denied): "
         "requests go on unprofiled\n" +
             folder},
        {true, "/tmp/decrypt_profile.txt, which would be refused: it belongs to another user (uid " +
                   std::to_string(geteuid()) +
                   "; the user media runs as uid 54321): requests go on unprofiled\n" + rem(kRemoveProfile)},
    };
    for (const Shape &shape : shapes) {
        vt::Fresh([&shape] {
            makeTree({{kLevelPath, Kind::File, "debug_log_level=2\n"}, {"root/tmp", Kind::Dir, ""}});
            ASSERT_EQ(chmod("root/tmp", 0755), 0);
            if (shape.fileThere) {
                vt::WriteFile(kProfilePath, "");
            }
            writeAccounts("root/etc");
            const Outcome r = runDoctor(kImage, {"--root", "root", "--user", "media"});
            const size_t at = r.out.find("warn  level-file");
            ASSERT_NE(at, std::string::npos) << r.out;
            EXPECT_EQ(r.out.substr(at, r.out.find("summary:") - at), kLevel2Warn + shape.said);
        });
    }
}

// Live, in both client modes: a real device node (/dev/null stands in,
// crw-rw-rw- root:root), for a named user and for the doctor's own.
const char kAccessOk[] = "ok    access      ";
TEST(Doctor, LiveAccessOfANamedUserAndOfThisOne) {
    const uid_t me = geteuid();
    std::string self = "this user (uid " + std::to_string(me) +
                       ") may read and write dev/tee0 (crw-rw-rw- "
                       "root:root), through its mode for others\n";
    if (me == 0) {
        self = "this user, root (uid 0) may read and write dev/tee0 (crw-rw-rw- root:root), as root\n";
    }
    const std::string named = "user media (uid 54321) may read and write dev/tee0 (crw-rw-rw- root:root), "
                              "through its mode for others\n";
    // A real client is of one kind, upstream, and the doctor over it cannot
    // name the stand-in's mode.
    const std::vector<TeeSimClientMode> clients = kOverRealClient
                                                      ? std::vector<TeeSimClientMode>{kUpstream}
                                                      : std::vector<TeeSimClientMode>{kFirstGen, kUpstream};
    for (const TeeSimClientMode client : clients) {
        const bool upstream = client == kUpstream;
        std::string driver =
            "warn  driver      dev/tee0 without dev/teepriv0: tee-supplicant has no node to "
            "serve, so no trusted application can be loaded from the file system; this build's "
            "client is the host stand-in";
        if (!kOverRealClient) {
            driver += upstream ? " (as an upstream client)" : " (as a first-generation client)";
        }
        driver += ", which does not use it\n";
        driver +=
            rem("load the whole OP-TEE driver (modprobe optee): it makes the supplicant's node beside the "
                "client's");
        std::string rest = kNoSupplicant;
        rest += kUuidMissing;
        rest += kNoTaFile;
        rest += upstream ? kContextFallback : kContextNamed;
        rest += kSessionOpen;
        rest += kLevelMissing;
        rest += "summary: 0 FAIL, 1 warn, 5 ok, 2 skip\n";
        const std::vector<Entry> tree = {{"dev/tee0", Kind::Link, "/dev/null"}};
        const auto accounts = [] { writeDeviceAccounts(); };
        std::string forNamed = driver;
        forNamed += kAccessOk;
        forNamed += named;
        forNamed += rest;
        std::string forSelf = driver;
        forSelf += kAccessOk;
        forSelf += self;
        forSelf += rest;
        check({"Named",
               &kLive,
               {"--user", "media"},
               tree,
               client,
               accounts,
               0,
               forNamed,
               upstream ? nullptr : kOpenedTranscript});
        check({"ThisUser", &kLive, {}, tree, client, accounts, 0, forSelf, nullptr});
    }
}

// A node the driver made that this user may not open: the context's
// remedy follows the access check, not "load the driver". /dev/kmsg stands
// in (crw-r--r-- root:root): the tree's user media may not write it.
TEST(Doctor, ContextRemedyFollowsTheAccessCheck) {
    struct stat kmsg;
    if (stat("/dev/kmsg", &kmsg) != 0 || !S_ISCHR(kmsg.st_mode) || (kmsg.st_mode & 07777) != 0644 ||
        kmsg.st_uid != 0 || kmsg.st_gid != 0) {
        GTEST_SKIP() << "needs /dev/kmsg as crw-r--r-- root:root";
    }
    const std::string grant = "give dev/tee0 a group with read and write (a udev rule: GROUP=\"teeclnt\", "
                              "MODE=\"0660\") and add media to it";
    check({"ContextRemedyFollowsTheAccessCheck",
           &kLive,
           {"--user", "media"},
           {{"dev/tee0", Kind::Link, "/dev/kmsg"}, {"dev/teepriv0", Kind::Link, "/dev/kmsg"}},
           kFirstGen,
           [] {
               writeDeviceAccounts();
               tee_sim_fail_errno(TEE_SIM_INITIALIZE_CONTEXT, 0, 0, EACCES); // the node refuses
           },
           1,
           "ok    driver      dev/tee0 and dev/teepriv0: the upstream driver; an upstream client (2.0 and "
           "later) "
           "opens dev/tee0, tee-supplicant dev/teepriv0; this build's client is the host stand-in (as a "
           "first-generation client), which does not use it\n"
           "FAIL  access      user media (uid 54321) may not read and write dev/tee0 (crw-r--r-- root:root); "
           "no "
           "group grants it\n" +
               rem(grant) + kNoSupplicant + kUuidMissing + kNoTaFile +
               "FAIL  context     \"opteearmtz00\": TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008); NULL, the "
               "library's "
               "second try: TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008): the client node is there, but this user "
               "may "
               "not open it (see access)\n" +
               rem(grant) + "skip  session     no context to open it in\n" + kLevelMissing +
               "summary: 2 FAIL (access, context), 0 warn, 3 ok, 3 skip\n",
           nullptr});
}

// --- the command line -------------------------------------------------------

struct Usage {
    // cppcheck-suppress unusedStructMember ; read by the name generator
    const char *name;
    std::vector<std::string> args;
    const char *message; // the first line on standard error
};

const Usage kBadUsage[] = {
    {"UserWithoutName", {"--user"}, "varnok-doctor: --user needs a user name\n"},
    {"TimeoutMissing", {"--timeout"}, "varnok-doctor: --timeout needs seconds, from 0.001 to 3600: \n"},
    {"TimeoutNotANumber",
     {"--timeout", "soon"},
     "varnok-doctor: --timeout needs seconds, from 0.001 to 3600: soon\n"},
    {"TimeoutZero", {"--timeout=0"}, "varnok-doctor: --timeout needs seconds, from 0.001 to 3600: 0\n"},
    {"TimeoutBelowAMillisecond",
     {"--timeout", "1e-7"},
     "varnok-doctor: --timeout needs seconds, from 0.001 to 3600: 1e-7\n"},
    {"UnknownOption", {"--verbose"}, "varnok-doctor: unknown option --verbose\n"},
    {"StrayArgument", {"root"}, "varnok-doctor: unexpected argument root\n"},
    {"RootWithoutFolder", {"--root"}, "varnok-doctor: --root needs a folder\n"},
    {"RootEmpty", {"--root="}, "varnok-doctor: --root needs a folder\n"},
    {"RootNotAFolder", {"--root", "Customer/none"}, "varnok-doctor: --root: not a folder: Customer/none\n"},
    {"RootTwice", {"--root", "root", "--root=root"}, "varnok-doctor: --root given twice: root\n"},
    {"UnlockOffline",
     {"--root", "root", "--unlock"},
     "varnok-doctor: --unlock needs the device's TEE: it cannot go with --root\n"},
};

class BadUsage : public ::testing::TestWithParam<Usage> {};
TEST_P(BadUsage, SaysWhatAndExitsTwo) {
    const Usage &u = GetParam();
    vt::Fresh([&u] {
        makeTree({{"root", Kind::Dir, ""}});
        vt::TakeTranscript();
        const Outcome r = runDoctor(kLive, u.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(
            vt::TakeStderr(),
            std::string(u.message) +
                "usage: varnok-doctor [--root DIR] [--user NAME] [--timeout S] [--json] [--unlock] [--help]\n"
                "(--help tells more)\n");
        EXPECT_EQ(vt::TakeTranscript(), ""); // nothing was asked of the TEE
    });
}
INSTANTIATE_TEST_SUITE_P(Doctor, BadUsage, ::testing::ValuesIn(kBadUsage), caseName<Usage>);

// --- the child of the live TEE checks -------------------------------------

// What the child does first, for the cases below.
void slowChild() { usleep(500 * 1000); }
// A thread that ends the child once its open waits in the stand-in.
template <int How> void endInsideTheOpen() {
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
            while (tee_sim_opens_waiting() == 0) {
                usleep(1000);
            }
            if (How == 0) {
                signal(SIGSEGV, SIG_DFL);
                raise(SIGSEGV);
            }
            _exit(How);
        },
        nullptr);
}

struct ChildCase {
    // cppcheck-suppress unusedStructMember ; read by the name generator
    const char *name;
    void (*start)();
    std::vector<std::string> args;
    std::string lines; // from the context on, before the level file
};

const std::string kClientFault =
    rem("run the doctor again; if it repeats, the board's TEE client is faulty: look at its messages above "
        "and the "
        "kernel log (dmesg), and rebuild against the board's own tee_client_api.h and libteec");

const ChildCase kChildCases[] = {
    // A deadline shorter than the child's first answer: the checks it never
    // made are FAILs, not silence.
    {"DeadlineBeforeTheFirstAnswer",
     slowChild,
     {"--timeout", "0.05", "--unlock"},
     "FAIL  context     \"opteearmtz00\": not made within 0.05 s\n" +
         rem("give --timeout more than 0.05 seconds") +
         "skip  session     not opened: the context before it blocks\n"
         "skip  unlock      not sent: the context before it blocks\n"},
    // A crash or an exit inside the open is not a missing tee-supplicant.
    {"ClientCrashesInsideTheOpen",
     endInsideTheOpen<0>,
     {},
     kContextNamed +
         "FAIL  session     79f0049a-4098-8642-ab92-e65be0885f95, public login: the TEE client crashed "
         "(signal 11, "
         "Segmentation fault) inside TEEC_OpenSession\n" +
         kClientFault},
    {"ClientExitsInsideTheOpen",
     endInsideTheOpen<3>,
     {"--unlock"},
     kContextNamed +
         "FAIL  session     79f0049a-4098-8642-ab92-e65be0885f95, public login: the TEE client exited (3) "
         "inside "
         "TEEC_OpenSession\n" +
         kClientFault + kUnlockNotSent},
};

class TeeChild : public ::testing::TestWithParam<ChildCase> {};
TEST_P(TeeChild, WhatItNeverFinishedIsAFail) {
    const ChildCase &p = GetParam();
    vt::Fresh([&p] {
        makeTree({});
        // A real client is upstream: its context falls back to NULL first.
        tee_sim_set_client_mode(kOverRealClient ? kUpstream : kFirstGen);
        tee_sim_block_opens(1);
        doctor::Setup setup = kLive;
        setup.teeChildStart = p.start;
        const Outcome r = runDoctor(setup, p.args);
        std::string lines = p.lines;
        if (kOverRealClient && lines.rfind(kContextNamed, 0) == 0) {
            lines = kContextFallback + lines.substr(kContextNamed.size());
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  (kOverRealClient ? kUpstreamTop : kFirstGenTop) + lines + kLevelMissing +
                      (p.args.empty() || p.args.back() != "--unlock"
                           ? "summary: 1 FAIL (" + std::string(p.start == slowChild ? "context" : "session") +
                                 "), 0 warn, " + (p.start == slowChild ? "2" : "3") + " ok, 4 skip\n"
                           : "summary: 1 FAIL (" + std::string(p.start == slowChild ? "context" : "session") +
                                 "), 0 warn, " +
                                 (p.start == slowChild ? "2 ok, 6 skip\n" : "3 ok, 5 skip\n")));
    });
}
INSTANTIATE_TEST_SUITE_P(Doctor, TeeChild, ::testing::ValuesIn(kChildCases), caseName<ChildCase>);

// The child waiting in the open never outlives the doctor: a doctor ended
// by SIGTERM, SIGHUP or SIGINT ends it first, one killed outright takes it
// along (PR_SET_PDEATHSIG). This process adopts orphans, so it sees where
// the child went.
const char kChildPid[] = "tee-child.pid";
void childSaysItsPid() { vt::WriteFile(kChildPid, std::to_string(getpid())); }

TEST(Doctor, TeeChildDiesWithTheDoctor) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
        vt::Fresh([sig] {
            makeTree({});
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
                GTEST_SKIP() << "cannot adopt orphans here (qemu's user mode has no PR_SET_CHILD_SUBREAPER): "
                             << strerror(errno);
            }
            tee_sim_block_opens(1);
            const pid_t doctorPid = fork();
            ASSERT_GE(doctorPid, 0);
            if (doctorPid == 0) {
                doctor::Setup setup = kLive;
                setup.teeChildStart = childSaysItsPid;
                std::vector<std::string> args = {"varnok-doctor", "--timeout", "60"};
                char *argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
                FILE *out = fopen("/dev/null", "w");
                _exit(doctor::run(setup, 3, argv, out));
            }
            while (!vt::FileExists(kChildPid) || vt::ReadFile(kChildPid).empty()) {
                usleep(1000);
            }
            const pid_t child = static_cast<pid_t>(std::stol(vt::ReadFile(kChildPid)));
            usleep(100 * 1000); // into the open
            ASSERT_EQ(kill(doctorPid, sig), 0);
            int status = 0;
            ASSERT_EQ(waitpid(doctorPid, &status, 0), doctorPid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
            // The child is ours now, or gone: it must end within seconds.
            pid_t got = 0;
            for (int i = 0; i < 5000 && got == 0; ++i) {
                got = waitpid(child, &status, WNOHANG);
                if (got == 0) {
                    usleep(1000);
                }
            }
            EXPECT_EQ(got, child) << "the TEE child outlived a doctor ended by " << strsignal(sig);
            if (got == child) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            } else {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        });
    }
}

// The stand-in's open blocks as the kernel's wait does: every catchable
// signal held back while it waits, until it is told to go on.
struct Blocked {
    pid_t tid = 0;
    TEEC_Result result = TEEC_ERROR_GENERIC;
};
volatile sig_atomic_t g_alarms = 0;

// The signals a thread holds back, as /proc/self/task/TID/status says.
unsigned long long heldSignals(pid_t tid) {
    const std::string status = vt::ReadFile("/proc/self/task/" + std::to_string(tid) + "/status");
    const size_t at = status.find("SigBlk:\t");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 8, nullptr, 16);
}

// The first catchable signal (not SIGKILL or SIGSTOP) missing from held, or 0.
int catchableHeld(unsigned long long held) {
    for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && (held & (1ull << (sig - 1))) == 0) {
            return sig;
        }
    }
    return 0;
}

TEST(StandIn, BlockingOpenHoldsBackCatchableSignalsUntilReleased) {
    vt::Fresh([] {
        signal(SIGALRM, [](int) { g_alarms = g_alarms + 1; });
        tee_sim_block_opens(1);
        Blocked b;
        pthread_t opener;
        ASSERT_EQ(pthread_create(
                      &opener, nullptr,
                      [](void *arg) -> void * {
                          Blocked *blocked = static_cast<Blocked *>(arg);
                          blocked->tid = static_cast<pid_t>(syscall(SYS_gettid));
                          TEEC_Context ctx;
                          TEEC_Session session;
                          memset(&ctx, 0, sizeof ctx);
                          memset(&session, 0, sizeof session);
                          const TEEC_UUID uuid = TA_SVP_UUID;
                          if (TEEC_InitializeContext(nullptr, &ctx) != TEEC_SUCCESS) {
                              return nullptr;
                          }
                          uint32_t origin = 0;
                          blocked->result = TEEC_OpenSession(&ctx, &session, &uuid, TEEC_LOGIN_PUBLIC,
                                                             nullptr, nullptr, &origin);
                          if (blocked->result == TEEC_SUCCESS) {
                              TEEC_CloseSession(&session);
                          }
                          TEEC_FinalizeContext(&ctx);
                          return nullptr;
                      },
                      &b),
                  0);
        while (tee_sim_opens_waiting() == 0) {
            sched_yield();
        }
        // The waiting thread holds back every signal but SIGKILL and SIGSTOP,
        // as /proc shows it where /proc shows the program's own mask: under
        // qemu's user mode it shows the emulator's, which keeps signals of
        // its own open. A thread of ours holding back everything tells.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &before), 0);
        const bool procShowsMasks = catchableHeld(heldSignals(static_cast<pid_t>(syscall(SYS_gettid)))) == 0;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
        if (procShowsMasks) {
            const int through = catchableHeld(heldSignals(b.tid));
            EXPECT_EQ(through, 0) << "signal " << through << " gets through";
        }
        ASSERT_EQ(pthread_kill(opener, SIGALRM), 0);
        EXPECT_EQ(tee_sim_opens_waiting(), 1u);
        tee_sim_block_opens(0);
        ASSERT_EQ(pthread_join(opener, nullptr), 0);
        EXPECT_EQ(b.result, TEEC_SUCCESS);
        EXPECT_EQ(g_alarms, 1); // delivered once the open returned
        EXPECT_EQ(tee_sim_opens_waiting(), 0u);
    });
}

// A report that cannot be written is no success: exit 1, said on
// standard error.
TEST(Doctor, UnwritableOutputExitsOne) {
    for (const char *arg : {"--help", "--json"}) {
        vt::Fresh([arg] {
            makeTree({});
            std::vector<std::string> words = {"varnok-doctor", arg};
            char *argv[] = {words[0].data(), words[1].data(), nullptr};
            FILE *full = fopen("/dev/full", "w");
            ASSERT_NE(full, nullptr);
            vt::TakeStderr();
            EXPECT_EQ(doctor::run(kLive, 2, argv, full), 1) << arg;
            fclose(full);
            EXPECT_EQ(vt::TakeStderr().rfind("varnok-doctor: the report could not be written: ", 0), 0u);
        });
    }
}

TEST(Doctor, HelpNamesTheBuildSettingsAndChecksNothing) {
    vt::Fresh([] {
        vt::TakeTranscript();
        const Outcome r = runDoctor(kLive, {"--json", "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: varnok-doctor [--root DIR] [--user NAME] [--timeout S] [--json] "
                              "[--unlock] [--help]\n",
                              0),
                  0u);
        EXPECT_NE(r.out.find("Built for: UUID file Customer/OPTEE_UUID, level file Customer/varnok.ini,\n"
                             "profile file tmp/decrypt_profile.txt, context name \"opteearmtz00\",\n"
                             "trusted applications in lib.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(vt::TakeTranscript(), "");
    });
}

// The live run that docs/tools.md shows is this program's output: the
// device's paths are the case folder's, shown without its prefix, so no
// test reads the machine's own /Customer.
TEST(Doctor, LiveRunAsTheToolsDocumentShowsIt) {
    const std::string command = "$ TEE_SIM_CLIENT=upstream TEE_SIM_FAIL=open:0xffff0008:3 "
                                "./build/tools/varnok_doctor/varnok-doctor\n";
    const std::string doc = vt::ReadFile(VARNOK_SOURCE_DIR "/docs/tools.md");
    const size_t at = doc.find(command);
    ASSERT_NE(at, std::string::npos) << "docs/tools.md shows no run of: " << command;
    const size_t from = at + command.size();
    const std::string shown = doc.substr(from, doc.find("```", from) - from);
    vt::Fresh([&shown] {
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        const std::string root = here;
        const std::string uuid = root + "/Customer/OPTEE_UUID";
        const std::string level = root + "/Customer/varnok.ini";
        const std::string profile = root + "/tmp/decrypt_profile.txt";
        const std::string lib = root + "/lib";
        const std::string dev = root + "/dev";
        const std::string proc = root + "/proc";
        const std::string bins = root + "/sbin:" + root + "/usr/sbin";
        const std::string etc = root + "/etc";
        doctor::Setup setup = {uuid.c_str(), level.c_str(), profile.c_str(), "opteearmtz00",
                               lib.c_str(),  dev.c_str(),   proc.c_str(),    true,
                               bins.c_str(), etc.c_str(),   childEnds,       64,
                               nullptr};
        makeTree({});
        tee_sim_set_client_mode(kUpstream);
        failOpen(TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE);
        const Outcome r = runDoctor(setup, {});
        std::string out = r.out;
        for (size_t p; (p = out.find(root + "/")) != std::string::npos;) {
            out.erase(p, root.size());
        }
        // The doctor over a real client cannot name the stand-in's mode.
        std::string expected = shown;
        const std::string mode = " (as an upstream client)";
        for (size_t p; kOverRealClient && (p = expected.find(mode)) != std::string::npos;) {
            expected.erase(p, mode.size());
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(out, expected) << "docs/tools.md's block under "
                                 << "the live run should read:\n"
                                 << out;
        expectBalanced();
    });
}

} // namespace
