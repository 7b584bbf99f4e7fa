// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's whole output against the stand-in client in both modes,
// with failures injected, its command line and the live run the tools'
// document shows. Each case runs in a fresh child, since the stand-in's
// state is process-wide; its files lie in the case's folder.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor.h"
#include "doctor_kit.h"
#include "harness.h"
#include "tee_sim.h"

namespace {

using namespace doctor_test;

// --- live, against the stand-in -------------------------------------------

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
INSTANTIATE_TEST_SUITE_P(Doctor, Live, ::testing::ValuesIn(kLiveCases), vt::CaseName());

// --- the command line -------------------------------------------------------

struct Usage {
    // cppcheck-suppress unusedStructMember ; read by the name generator
    const char *name;
    // As given on the command line. Options with a value come in both spellings, as two words and
    // with an equals sign.
    std::vector<std::string> args;
    // The full first line with its newline; the usage text after it is the same for each row and
    // added by the test.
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
INSTANTIATE_TEST_SUITE_P(Doctor, BadUsage, ::testing::ValuesIn(kBadUsage), vt::CaseName());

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
        // --json comes first and has no effect on the help, which stays plain text, and --help
        // ends the run with status 0 before any check.
        const Outcome r = runDoctor(kLive, {"--json", "--help"});
        EXPECT_EQ(r.status, 0);
        // rfind from position 0 returns 0 just if the output starts with this line.
        EXPECT_EQ(r.out.rfind("usage: varnok-doctor [--root DIR] [--user NAME] [--timeout S] [--json] "
                              "[--unlock] [--help]\n",
                              0),
                  0u);
        // The paths are those of the setup that was passed in, so the help tells a user which
        // files this build looks at.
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
