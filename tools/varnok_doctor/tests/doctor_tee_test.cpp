// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's live TEE checks: each known answer to the context's
// initialisation and the session's open in both client modes, and the
// child that makes them, ended by its deadline or with the doctor.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// --- each known answer to the session's open, in both client modes ----------

struct OpenFailure {
    // Becomes part of the generated test's name: clientCaseName puts "Upstream" or
    // "FirstGeneration" before it, as in "UpstreamBusyFromTee". gtest takes only letters, digits
    // and underscores there, and no two rows may share a name.
    const char *name;
    // Injected as the open's answer through failOpen, together with origin. The two form the key
    // of a row: neither alone settles which cause is expected.
    TEEC_Result result;
    uint32_t origin;
    const char *line; // the session line after "FAIL  session     <uuid>, public login: "
    // Only the words of the remedy: the test adds the indented "remedy:" label before them and the
    // newline after, so a row must hold neither.
    const char *remedy;
};

// The same result stands in several rows because its cause depends on who answered:
// TEEC_ERROR_OUT_OF_MEMORY has four rows, for the TEE, the trusted application, the client API and
// the communication layer, with different remedies for the first three. The last two rows cover
// the fallbacks: a pair whose names are known but whose cause is not, and numbers that have no
// name at all. The expected text repeats both codes, so a change to a row's result or origin needs
// the same change in its line.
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

using OpenCase = InMode<OpenFailure>;

class OpenFails : public ::testing::TestWithParam<OpenCase> {};
// Builds a whole Case from one row and lets check run it. The client's kind changes only what
// comes before the session line; the FAIL line, its remedy and the summary are the same for both.
TEST_P(OpenFails, NamesTheAnswerAndItsCause) {
    const OpenCase &p = GetParam();
    const bool upstream = p.client == kUpstream;
    // Copied into locals so that the arming lambda below can capture the two values themselves and
    // hold no reference to the parameter.
    const TEEC_Result result = p.failure.result;
    const uint32_t origin = p.failure.origin;
    // Fields go by position, in Case's order: no arguments, no tree, then the client, the arming
    // step, the exit status and the output. The summary adds up from the lines: the four skips are
    // driver, access, supplicant and ta-file, and the three oks are the context, the missing UUID
    // file and the missing level file. With no --unlock there is no unlock line to count. The
    // nullptr leaves the transcript uncompared.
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
// The 19 rows make 38 tests, or 19 over a real client, where overBothClients leaves out the first
// generation.
INSTANTIATE_TEST_SUITE_P(Doctor, OpenFails, ::testing::ValuesIn(overBothClients(kOpenFailures)),
                         clientCaseName<OpenFailure>);

// --- each known answer to the context's initialisation ----------------------

struct InitFailure {
    // Joined to the client's kind in the test's name, as for OpenFailure, so it must be unique in
    // the table and free of spaces and punctuation.
    const char *name;
    // There is no origin here: TEEC_InitializeContext reports none, so the result alone decides
    // the cause.
    TEEC_Result result;
    const char *line; // the context line after "FAIL  context     \"opteearmtz00\": "
    // Words only, as in OpenFailure: the label and the newline come from the test.
    const char *remedy;
};

// ItemNotFound must stay the first row: over a real client the test takes its expected text from
// index 0 whichever row is being played. It is also the one row whose line holds two answers, for
// the name and then for NULL.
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
// Injects the row's failure into the context's initialisation and expects the later live steps to
// be skipped, not failed. Passing --unlock makes the unlock line appear, so the test also shows
// that a missing context stops it.
TEST_P(InitFails, NamesTheAnswerAndItsCause) {
    const InitCase &p = GetParam();
    // A real client answers TEEC_ERROR_ITEM_NOT_FOUND whatever failed below
    // it (here the device's open): the doctor names that answer's cause.
    const InitFailure &shown = kOverRealClient ? kInitFailures[0] : p.failure;
    // The expected answer, which over a real client may differ from the injected one: the arming
    // lambda below still uses p.failure.result.
    const TEEC_Result result = shown.result;
    // The transcript shows the second try is only made for ITEM_NOT_FOUND.
    const std::string name = tee_sim_result_name(result);
    // For Busy this is the single line "init opteearmtz00 = TEEC_ERROR_BUSY"; for ItemNotFound a
    // second line follows, "init NULL = TEEC_ERROR_ITEM_NOT_FOUND". No open, close or finalize may
    // appear, since no context was made.
    const std::string transcript = "init opteearmtz00 = " + name + "\n" +
                                   (result == TEEC_ERROR_ITEM_NOT_FOUND ? "init NULL = " + name + "\n" : "");
    // Compared with the open failures, the context moves from ok to FAIL, which leaves two oks,
    // and the session and unlock lines raise the four skips to six. The Case keeps only a pointer
    // to the transcript's characters, so the string has to outlive this call.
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
// Eight rows, so 16 tests, or 8 over a real client.
INSTANTIATE_TEST_SUITE_P(Doctor, InitFails, ::testing::ValuesIn(overBothClients(kInitFailures)),
                         clientCaseName<InitFailure>);

// --- the child of the live TEE checks -------------------------------------

// What the child does first, for the cases below.
void slowChild() { usleep(500 * 1000); }
// A thread that ends the child once its open waits in the stand-in.
template <int How> void endInsideTheOpen() {
    // The thread is never joined: it ends the whole process, and itself with it. It is made before
    // the child reaches its open, so it does not inherit the signal mask that the opening thread
    // takes on while it waits.
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
            while (tee_sim_opens_waiting() == 0) {
                usleep(1000);
            }
            // How is 0 for a crash; another value is the exit code, so endInsideTheOpen<3> gives
            // the "exited (3)" of the expected line. As a template parameter it needs no capture,
            // which lets the lambda convert to the plain function pointer pthread_create takes.
            if (How == 0) {
                // Puts the default action back first, so that a handler set earlier in this
                // process cannot catch the signal and the child truly dies of it.
                signal(SIGSEGV, SIG_DFL);
                raise(SIGSEGV);
            }
            // Ends all threads at once, the one stuck in the open included, without running exit
            // handlers or flushing streams.
            _exit(How);
        },
        nullptr);
}

// One way for the child to stop before its checks are done, with the lines the doctor must then
// print.
struct ChildCase {
    // cppcheck-suppress unusedStructMember ; read by the name generator
    const char *name;
    // Handed to the doctor as Setup::teeChildStart. It must return for the child to go on to its
    // checks, so work meant for later, during the open, is left to a thread.
    void (*start)();
    // If --unlock is given it must come last: the test looks only at the final argument to choose
    // the expected summary.
    std::vector<std::string> args;
    // Written for a first-generation client; over a real one the test replaces a leading
    // kContextNamed with kContextFallback.
    std::string lines; // from the context on, before the level file
};

// Must stay above kChildCases: both are filled in at run time in the order of their definitions,
// and the rows copy this text.
const std::string kClientFault =
    rem("run the doctor again; if it repeats, the board's TEE client is faulty: look at its messages above "
        "and the "
        "kernel log (dmesg), and rebuild against the board's own tee_client_api.h and libteec");

// In the first row the deadline of 0.05 s passes while slowChild still sleeps its 0.5 s, so even
// the context has no answer. The other two end the child later, inside the open, so their lines
// begin with the context's success and the session is what fails.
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
        // Set before the run, so the child's open finds it and stays waiting until something ends
        // the child.
        tee_sim_block_opens(1);
        // A copy, because kLive is constant and shared by other cases.
        doctor::Setup setup = kLive;
        setup.teeChildStart = p.start;
        const Outcome r = runDoctor(setup, p.args);
        std::string lines = p.lines;
        // rfind with position 0 asks only whether the text starts with kContextNamed. The deadline
        // row starts with a FAIL line and is left as it is.
        if (kOverRealClient && lines.rfind(kContextNamed, 0) == 0) {
            lines = kContextFallback + lines.substr(kContextNamed.size());
        }
        EXPECT_EQ(r.status, 1);
        // The four skips of the top lines are the base. The deadline row adds session and unlock,
        // giving 2 ok and 6 skip; the crash row adds none, giving 3 ok and 4 skip; the exit row
        // adds unlock alone, giving 3 ok and 5 skip. The check for empty arguments comes first
        // because back() on an empty vector is undefined.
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
INSTANTIATE_TEST_SUITE_P(Doctor, TeeChild, ::testing::ValuesIn(kChildCases), vt::CaseName());

// The child waiting in the open never outlives the doctor: a doctor ended
// by SIGTERM, SIGHUP or SIGINT ends it first, one killed outright takes it
// along (PR_SET_PDEATHSIG). This process adopts orphans, so it sees where
// the child went.
const char kChildPid[] = "tee-child.pid";
// Runs in the child, so getpid gives the child's own number. The file's name is relative: the
// child and the waiting test must share a working directory.
void childSaysItsPid() { vt::WriteFile(kChildPid, std::to_string(getpid())); }

// Three processes take part: this one, a forked doctor, and the TEE child the doctor makes. The
// test learns the child's pid from a file, signals the doctor alone, and then waits for both, the
// grandchild too.
TEST(Doctor, TeeChildDiesWithTheDoctor) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
        vt::Fresh([sig] {
            makeTree({});
            // Has to come before the fork and the doctor's end: an orphan goes to the nearest
            // living subreaper, and without this it would go to init, where waitpid here could not
            // reach it.
            if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
                // The skip returns from this lambda only, so the loop still goes on to the next
                // signal.
                GTEST_SKIP() << "cannot adopt orphans here (qemu's user mode has no PR_SET_CHILD_SUBREAPER): "
                             << strerror(errno);
            }
            // Done before the fork so that the doctor starts with opens already blocked.
            tee_sim_block_opens(1);
            const pid_t doctorPid = fork();
            ASSERT_GE(doctorPid, 0);
            if (doctorPid == 0) {
                doctor::Setup setup = kLive;
                setup.teeChildStart = childSaysItsPid;
                // The strings own the writable characters that argv points to, and they live until
                // _exit. The timeout of 60 s is far longer than the test's own waits, so the
                // deadline does not end the child in place of the signal.
                std::vector<std::string> args = {"varnok-doctor", "--timeout", "60"};
                char *argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
                // The report is not compared here, only how the processes end, so it is thrown
                // away.
                FILE *out = fopen("/dev/null", "w");
                // _exit keeps the forked copy from returning into gtest and running the remaining
                // tests a second time.
                _exit(doctor::run(setup, 3, argv, out));
            }
            // Existing is not enough: a file can be seen after it is created and before its text
            // is written, and std::stol throws on an empty string.
            while (!vt::FileExists(kChildPid) || vt::ReadFile(kChildPid).empty()) {
                usleep(1000);
            }
            const pid_t child = static_cast<pid_t>(std::stol(vt::ReadFile(kChildPid)));
            // The pid is written before the child starts its checks, so it says nothing about the
            // open having been reached; this pause gives the child time to get there.
            usleep(100 * 1000); // into the open
            // Sent to the doctor's pid alone, so the child's end must come from the doctor or from
            // the kernel, not from this signal.
            ASSERT_EQ(kill(doctorPid, sig), 0);
            int status = 0;
            ASSERT_EQ(waitpid(doctorPid, &status, 0), doctorPid);
            // The doctor must die of the signal itself. Exiting with a status of its own, even a
            // failing one, would not pass.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
            // The child is ours now, or gone: it must end within seconds.
            pid_t got = 0;
            // Up to 5000 tries with a sleep of 1 ms between them, so at least five seconds.
            // WNOHANG gives 0 while the child runs, its pid once it is reaped here, and -1 if it
            // is no child of this process; -1 also ends the loop and then fails the comparison
            // below.
            for (int i = 0; i < 5000 && got == 0; ++i) {
                got = waitpid(child, &status, WNOHANG);
                if (got == 0) {
                    usleep(1000);
                }
            }
            EXPECT_EQ(got, child) << "the TEE child outlived a doctor ended by " << strsignal(sig);
            if (got == child) {
                // status now holds the child's end, no longer the doctor's. SIGKILL is the one to
                // expect because a thread waiting in the open holds back the catchable signals.
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            } else {
                // After a failure the child may still be waiting in its open; it is ended and
                // reaped so that it does not linger into the next signal's round.
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        });
    }
}

// The stand-in's open blocks as the kernel's wait does: every catchable
// signal held back while it waits, until it is told to go on.
struct Blocked {
    // The kernel's thread number, which names the folder under /proc/self/task; a pthread_t would
    // not serve there.
    pid_t tid = 0;
    // Starts as an error, so a thread that returns before its open cannot pass for one that
    // succeeded.
    TEEC_Result result = TEEC_ERROR_GENERIC;
};
// Written by a signal handler, hence the type: volatile sig_atomic_t is what a handler may
// portably set.
volatile sig_atomic_t g_alarms = 0;

// The signals a thread holds back, as /proc/self/task/TID/status says.
unsigned long long heldSignals(pid_t tid) {
    // Reads the mask of one thread, not of the process: each thread has its own, and the test
    // compares the opener's with its own.
    const std::string status = vt::ReadFile("/proc/self/task/" + std::to_string(tid) + "/status");
    const size_t at = status.find("SigBlk:\t");
    // The 8 is the length of "SigBlk:" and its tab; the hexadecimal digits follow, and strtoull
    // stops at the end of the line. A missing field gives 0, an empty mask, so it reads as nothing
    // held back and cannot pass for a full one.
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 8, nullptr, 16);
}

// The first catchable signal (not SIGKILL or SIGSTOP) missing from held, or 0.
int catchableHeld(unsigned long long held) {
    // Signal n is bit n - 1 of the mask: SIGALRM, 14, is bit 13, or 0x2000. With a mask of 0 the
    // first signal is already missing and the result is 1. Only the standard signals 1 to 31 are
    // looked at, not the real-time ones.
    for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && (held & (1ull << (sig - 1))) == 0) {
            return sig;
        }
    }
    return 0;
}

TEST(StandIn, BlockingOpenHoldsBackCatchableSignalsUntilReleased) {
    vt::Fresh([] {
        // Without a handler SIGALRM's default action would end the process once the signal is let
        // through. The handler belongs to the whole process but runs in the thread that takes the
        // signal.
        signal(SIGALRM, [](int) { g_alarms = g_alarms + 1; });
        // Set before the thread starts, so that its open cannot slip through unblocked.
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
                          // Stays here until tee_sim_block_opens(0) and then has to succeed: the
                          // signal held back in the meantime must not show in the result.
                          blocked->result = TEEC_OpenSession(&ctx, &session, &uuid, TEEC_LOGIN_PUBLIC,
                                                             nullptr, nullptr, &origin);
                          // Only a session that opened is closed, and it is closed before its
                          // context is finalized.
                          if (blocked->result == TEEC_SUCCESS) {
                              TEEC_CloseSession(&session);
                          }
                          TEEC_FinalizeContext(&ctx);
                          return nullptr;
                      },
                      &b),
                  0);
        // From here on the opener is known to be in the open, so its mask and its reaction to a
        // signal can be examined.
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
        // This thread blocks everything on itself for a moment as a probe. The kernel leaves
        // SIGKILL and SIGSTOP out of the mask without an error, which is why catchableHeld passes
        // over them.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &before), 0);
        const bool procShowsMasks = catchableHeld(heldSignals(static_cast<pid_t>(syscall(SYS_gettid)))) == 0;
        // Puts the old mask back before the real check, so that the probe does not leave this
        // thread holding back signals for the rest of the test.
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
        if (procShowsMasks) {
            // The count goes up just before the thread sleeps; until it does,
            // a program under valgrind shows valgrind's own mask, which leaves
            // the synchronous signals open. Asked again for a while, a thread
            // that holds everything back shows it once it sleeps.
            int through = catchableHeld(heldSignals(b.tid));
            // Up to 500 tries 10 ms apart, about five seconds; a full mask on the first look skips
            // the loop.
            for (int tries = 0; through != 0 && tries < 500; ++tries) {
                usleep(10000);
                through = catchableHeld(heldSignals(b.tid));
            }
            EXPECT_EQ(through, 0) << "signal " << through << " gets through";
        }
        // Aimed at the opener alone. A signal sent to the process could be taken by this thread,
        // which does not block it, and would say nothing about the wait.
        ASSERT_EQ(pthread_kill(opener, SIGALRM), 0);
        // Still one open waiting: the signal stays pending and has not broken the wait.
        EXPECT_EQ(tee_sim_opens_waiting(), 1u);
        tee_sim_block_opens(0);
        // The join comes before the last checks, so the result is written and the pending signal
        // delivered by the time they are read.
        ASSERT_EQ(pthread_join(opener, nullptr), 0);
        EXPECT_EQ(b.result, TEEC_SUCCESS);
        EXPECT_EQ(g_alarms, 1); // delivered once the open returned
        EXPECT_EQ(tee_sim_opens_waiting(), 0u);
    });
}

} // namespace
