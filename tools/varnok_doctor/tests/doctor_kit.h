// SPDX-License-Identifier: BSD-2-Clause
// What varnok-doctor's test files share: the setups, the scratch trees,
// running the doctor in-process and comparing its whole output, and the
// texts of the lines many cases expect. The texts are inline variables:
// one object each, made before the tables of every file that uses them.
#ifndef VARNOK_DOCTOR_KIT_H
#define VARNOK_DOCTOR_KIT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor.h"
#include "harness.h"
#include "tee_sim.h"

namespace doctor_test {

// Live runs read the case folder's own files, device nodes and processes.
constexpr doctor::Setup kLive = {"Customer/OPTEE_UUID",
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
constexpr doctor::Setup kBoard = [] {
    doctor::Setup s = kLive;
    s.standIn = false;
    return s;
}();
// A device's paths, looked for under --root.
constexpr doctor::Setup kImage = {"/Customer/OPTEE_UUID",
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

std::string parentOf(const std::string &path);
void makeFolders(const std::string &path);
void makeTree(const std::vector<Entry> &tree);

struct Outcome {
    int status;
    std::string out;
};

Outcome runDoctor(const doctor::Setup &setup, const std::vector<std::string> &args);

// Whatever the diagnosis, the doctor leaves the TEE as it found it.
void expectBalanced();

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
void childEnds();

// Over Debian's real client (the stand-in driver below it) the doctor is
// built without the stand-in client (it cannot name the stand-in's mode), and
// what the driver sees is rendered as the client's transcript.
using vt::kOverRealClient;

// What the doctor says of a first-generation client's run, as it says it
// over a real client, which is upstream: its context falls back to NULL.
std::string upstreamView(const std::string &out);

void check(const Case &c);

constexpr auto kFirstGen = TEE_SIM_CLIENT_FIRST_GENERATION;
constexpr auto kUpstream = TEE_SIM_CLIENT_UPSTREAM;

void failOpen(TEEC_Result result, uint32_t origin);

// An answer as the doctor names it.
std::string resultName(TEEC_Result result);

// The remedy line under a FAIL or a warning.
std::string rem(const std::string &text);
inline const std::string kAsInDefault =
    ", as in 79f0049a-4098-8642-ab92e65be0885f95 (the default UUID in the file's form)";

// The default UUID's 16 octets, in RFC 4122 order.
inline const std::string kTaUuidOctets("\x79\xf0\x04\x9a\x40\x98\x86\x42\xab\x92\xe6\x5b\xe0\x88\x5f\x95",
                                       16);

// Trusted applications' files in OP-TEE's signed layout, made here: the
// 20-byte header (magic "HSTO", image type, image size, algorithm, digest
// size, signature size), the SHA-256 digest, a signature of random bytes
// (the doctor never checks it: that needs the secure OS's key), for types 1
// and 2 the UUID and version, for type 2 the encryption header, IV and tag,
// then the image. The digest covers all but itself and the signature.
std::string makeTa(uint32_t type, const std::string &image, uint16_t sigSize = 256,
                   uint32_t algo = 0x70414930u);

// The one most tests install: a bootstrap image, as current dev kits make.
inline const std::string kSignedTa = makeTa(1, "the trusted application's image");
// How the doctor says it is whole.
std::string whole(const char *kind);
inline const std::string kSignedTaSize = std::to_string(kSignedTa.size()) + " bytes, " + whole("a bootstrap");

// Lines that live runs and runs under --root say alike, but for the
// paths they name.
std::string uuidMissing(const std::string &file);
std::string taFileMissing(const std::string &folder);
std::string levelMissing(const std::string &file);

// What the host stand-in needs none of is skipped, with the reason.
inline const std::string kDriverFirstGen =
    "skip  driver      none of dev/tee0, dev/teepriv0, dev/opteearmtz00, as expected: this build's client is "
    "the host stand-in (as a first-generation client), which needs none\n";
inline const std::string kDriverUpstream =
    std::string(
        "skip  driver      none of dev/tee0, dev/teepriv0, dev/opteearmtz00, as expected: this build's "
        "client is the host stand-in") +
    (kOverRealClient ? "" : " (as an upstream client)") + ", which needs none\n";
inline const std::string kNoNode =
    "skip  access      no client node to check, as expected: the host stand-in needs none\n";
inline const std::string kNoSupplicant =
    "skip  supplicant  not running, as expected: this build's client is the "
    "host stand-in, which needs none\n";
inline const std::string kUuidMissing = uuidMissing("Customer/OPTEE_UUID");
inline const std::string kNoTaFile =
    "skip  ta-file     no 79f0049a-4098-8642-ab92-e65be0885f95.ta or 79f0049a-4098-8642-ab92e65be0885f95.ta "
    "in "
    "lib/optee_armtz, as expected: the host stand-in serves the trusted application itself\n";
inline const std::string kContextNamed = "ok    context     \"opteearmtz00\": TEEC_SUCCESS (0x00000000)\n";
inline const std::string kContextFallback =
    "ok    context     \"opteearmtz00\": TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008), as an upstream client "
    "answers a "
    "name it does not know; NULL: TEEC_SUCCESS (0x00000000): the library falls back to the default TEE\n";
inline const std::string kSessionOpen =
    "ok    session     79f0049a-4098-8642-ab92-e65be0885f95, public login: TEEC_SUCCESS (0x00000000)\n";
inline const std::string kLevelMissing = levelMissing("Customer/varnok.ini");
inline const std::string kBoardNoDriver =
    "FAIL  driver      none of dev/tee0, dev/teepriv0, dev/opteearmtz00: the OP-TEE driver is not loaded (or "
    "not "
    "in this kernel)\n"
    "      remedy:     load the TEE driver (modprobe optee, or a kernel with CONFIG_OPTEE) and check that "
    "/dev/tee0 appears\n"
    "skip  access      no client node to check (see driver)\n";
inline const std::string kBoardNoTaFile = taFileMissing("lib/optee_armtz");
inline const std::string kStartSupplicant =
    "      remedy:     start tee-supplicant (systemctl start tee-supplicant, or its init script)\n";
inline const std::string kSessionBlocks =
    "FAIL  session     79f0049a-4098-8642-ab92-e65be0885f95, public login: no answer within 0.3 s: the open "
    "blocks in the kernel: tee-supplicant is not running; start it\n"
    "      remedy:     start tee-supplicant (systemctl start tee-supplicant, or its init script) and run the "
    "doctor again\n";
inline const std::string kUnlockNotSent = "skip  unlock      not sent: the open before it blocks\n";

inline const std::string kFirstGenTop = kDriverFirstGen + kNoNode + kNoSupplicant + kUuidMissing + kNoTaFile;
inline const std::string kUpstreamTop = kDriverUpstream + kNoNode + kNoSupplicant + kUuidMissing + kNoTaFile;

const char kOpenedTranscript[] = "init opteearmtz00 = TEEC_SUCCESS\n"
                                 "open 79f0049a-4098-8642-ab92e65be0885f95 login=0 op=none = TEEC_SUCCESS\n"
                                 "close\n"
                                 "finalize\n";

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

inline const std::string kImgNoDriver =
    "warn  driver      none of /dev/tee0, /dev/teepriv0, /dev/opteearmtz00 in the tree: "
    "an image's /dev is usually filled at boot (devtmpfs), so only the device can tell\n"
    "      remedy:     run the doctor on the device itself, where the driver makes its nodes\n"
    "skip  access      no client node to check (see driver)\n";
// An image's client node without the supplicant's.
inline const std::string kImgNoSupplicantNode =
    "warn  driver      /dev/tee0 without /dev/teepriv0: tee-supplicant has no node to serve, so no trusted "
    "application can be loaded from the file system\n"
    "      remedy:     build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the "
    "supplicant's "
    "node beside the client's\n";
inline const std::string kImgAccessUnasked =
    "skip  access      /dev/tee0: give --user NAME, the media process's "
    "user in the tree, to check its access\n";
inline const std::string kImgSupplicant =
    "skip  supplicant  not checked offline (--root): it is a running process\n";
inline const std::string kImgUuidMissing = uuidMissing("/Customer/OPTEE_UUID");
inline const std::string kImgNoTaFile = taFileMissing("/lib/optee_armtz");
inline const std::string kImgNoTaNeeded =
    "skip  ta-file     no UUID to look for: the library opens no session\n";
inline const std::string kImgOffline =
    "skip  context     not opened offline (--root)\nskip  session     not opened offline (--root)\n";
inline const std::string kImgLevelMissing = levelMissing("/Customer/varnok.ini");
inline const std::string kRejects =
    "; the library rejects it (\"string2Uuid returns error!\") and opens no session\n";

inline const std::vector<std::string> kRoot = {"--root", "root"};
const char kTa[] = "root/lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta";

const char kUuidPath[] = "root/Customer/OPTEE_UUID";
const char kLevelPath[] = "root/Customer/varnok.ini";
const char kProfilePath[] = "root/tmp/decrypt_profile.txt";
inline const std::string kLevel2 =
    "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=2\": level 2, "
    "announced and sent to the trusted application (command 265); reports go to ";
inline const std::string kLevel2Warn = "warn" + kLevel2.substr(4);
inline const std::string kRemoveProfile =
    "remove /tmp/decrypt_profile.txt: the library creates its own file there";

} // namespace doctor_test

#endif
