// SPDX-License-Identifier: BSD-2-Clause
// A host that unloads the library (dlclose) at level 2 and exits later:
// every report made before the unload must be in the profile file, none
// lost to a flush at exit from memory the library no longer has; and a
// request that comes after the library's unload-time work (from another
// library's destructor at exit) must not empty the file.
//
// The case loads a copy of the test library of its own: the test program
// is linked to the library already, and a second dlopen of the same file
// would only count a reference, never load or unload it. The file copied
// is the one the loader found for the linked library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex_sim.h"
#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

// The copy loaded with dlopen defines the same exported objects as the
// library the test program links, and binds them to the linked ones on
// purpose; AddressSanitizer would take that for a one-definition breach.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's hook
extern "C" const char *__asan_default_options() { return "detect_odr_violation=0"; }

namespace {

constexpr uint32_t kLength = 1000;
constexpr unsigned kHangSeconds = 20;
const char kCopy[] = "./libvarnok_unloaded.so";

// The reports of three requests of 10, 50 and 20 ms, the trusted
// application answering records X, Y, Z.
const std::string kReports =
    vt::ReportClientLine({50, 1000, 20, 1, 50, 8, 50, 10, 30}) + vt::ReportTaLine(8, 42, 2000, 2050) +
    vt::RecordText("X", 5, 5) + vt::RecordText("Y", 7, 12) + vt::RecordText("Z", 1, 13) + "\n" +
    vt::ReportClientLine({20, 1000, 50, 1, 50, 8, 50, 15, 26}) + vt::ReportTaLine(8, 12, 3000, 3020) +
    vt::RecordText("X", 5, 5) + vt::RecordText("Y", 7, 12) + vt::RecordText("Z", 1, 13) + "\n";

// The files of a host at level 2, the clock of its three requests and the
// trusted application's answers, as kReports has them; the record of its
// mapped buffer.
TeePassInfo reportingHost() {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    vt::WriteFile(vt::kLevelFile, "debug_log_level=2\n");
    vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
    vt::ScriptDurations({{1000, 1010}, {2000, 2050}, {3000, 3020}});
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    return vt::Pass(b, 1, kLength);
}

// The file the linked library was loaded from: the one holding the
// function the program calls (through its GOT, in a position-independent
// program, so not a stub of the program's own).
std::string linkedLibraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&DecryptAddCodecPattern), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    return info.dli_fname;
}

// Why a host process stopped early, by its exit status.
const char *hostFailure(int code) {
    switch (code) {
    case 10:
        return "dlopen of the library failed";
    case 11:
        return "the library exports no DecryptAddCodecPattern";
    case 12:
        return "a request failed";
    case 13:
        return "dlclose failed";
    case 14:
        return "the copy stayed loaded after dlclose, so nothing was unloaded";
    case 15:
        return "the library's helper exports no vt_late_request_set";
    case 16:
        return "the late buffer cannot be mapped";
    default:
        return "exited with an unexpected status";
    }
}

using Decrypt = uint32_t (*)(const TeePassInfo *);

// What every host does first, under the alarm: loads the library at path
// and makes the three requests of kReports through it.
void *loadAndRequest(const char *path, const TeePassInfo &pass, Decrypt *decrypt) {
    alarm(kHangSeconds);
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        vt::ExitChild(10);
    }
    *decrypt = reinterpret_cast<Decrypt>(dlsym(library, "DecryptAddCodecPattern"));
    if (*decrypt == nullptr) {
        vt::ExitChild(11);
    }
    for (int i = 0; i < 3; ++i) {
        if ((*decrypt)(&pass) != kLength) {
            vt::ExitChild(12);
        }
    }
    return library;
}

// Runs host in a child and waits for it: it must exit normally with 0.
void runHost(void (*host)(const TeePassInfo &), const TeePassInfo &pass) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        host(pass);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_FALSE(WIFSIGNALED(status))
        << "the host died of signal " << WTERMSIG(status) << (WTERMSIG(status) == SIGALRM ? " (hung)" : "");
    ASSERT_EQ(WEXITSTATUS(status), 0) << hostFailure(WEXITSTATUS(status));
}

// What a media host does: loads the library, makes requests, unloads it,
// then goes on and exits normally, flushing whatever streams are left.
[[noreturn]] void host(const TeePassInfo &pass) {
    Decrypt decrypt = nullptr;
    void *library = loadAndRequest(kCopy, pass, &decrypt);
    if (dlclose(library) != 0) {
        vt::ExitChild(13);
    }
    if (dlopen(kCopy, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        vt::ExitChild(14);
    }
    exit(0); // NOLINT(concurrency-mt-unsafe): the host's own, single-threaded exit
}

TEST(Unload, ReportsMadeBeforeDlcloseAreAllInTheFile) {
    vt::Fresh([] {
        const TeePassInfo pass = reportingHost();
        const std::string library = linkedLibraryFile();
        ASSERT_NE(library.find("libvarnok"), std::string::npos) << "the linked library is in " << library;
        vt::WriteFile(kCopy, vt::ReadFile(library));
        ASSERT_NO_FATAL_FAILURE(runHost(host, pass));
        EXPECT_TEXT(vt::TakeStdout(), vt::LevelBanner(2) + vt::Banner());
        EXPECT_TEXT(vt::TakeStderr(), "");
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), kReports);
    });
}

// --- the records block ------------------------------------------------------

// Unloaded with its session open (nothing closes the session then, as
// always), the library gives back its records block: the struct the client
// knows it by lies in the library's memory, which goes away.
TEST(Unload, ReleasesTheRecordsBlockAndLeavesTheSession) {
    vt::Fresh([] {
        vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
        const TeePassInfo pass = vt::Pass(b, 1, kLength);
        const std::string library = linkedLibraryFile();
        ASSERT_NE(library.find("libvarnok"), std::string::npos) << "the linked library is in " << library;
        vt::WriteFile(kCopy, vt::ReadFile(library));
        void *copy = dlopen(kCopy, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(copy, nullptr) << dlerror();
        const auto decrypt = reinterpret_cast<Decrypt>(dlsym(copy, "DecryptAddCodecPattern"));
        ASSERT_NE(decrypt, nullptr);
        ASSERT_EQ(decrypt(&pass), kLength);
        EXPECT_EQ(tee_sim_live_blocks(), 1u);
        EXPECT_EQ(dlclose(copy), 0);
        ASSERT_EQ(dlopen(kCopy, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the copy stayed loaded";
        EXPECT_EQ(tee_sim_live_blocks(), 0u);
        EXPECT_EQ(tee_sim_open_sessions(), 1u);
        EXPECT_EQ(tee_sim_open_contexts(), 1u);
        EXPECT_TEXT(vt::TakeStdout(), vt::Banner());
    });
}

// --- a request after the library's unload-time work --------------------------

// The request the helper library makes from its destructor, after ours.
// By then the test's own objects are destroyed (exit handlers run before
// the libraries' destructors): its buffer and the records the trusted
// application answers lie in storage that is never freed.
uint32_t (*g_lateDecrypt)(const TeePassInfo *);
constexpr uint32_t kLatePhys = 0x50000000u;
uint8_t g_lateBuffer[kLength];
uint8_t g_lateRecords[3 * TA_PROFILE_RECORD_SIZE];
const TeePassInfo kLatePass{0xDEADBEEFu, 1, kLatePhys, kLength};
const char kLateMark[] = "late-request";
// Leaves a mark saying that it was made and how it went.
void lateRequest() {
    const char *how = g_lateDecrypt(&kLatePass) == kLength ? "made" : "failed";
    const int fd = open(kLateMark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t written = write(fd, how, strlen(how)); // a short mark fails the case
        static_cast<void>(written);
        close(fd);
    }
}

// A host whose other library still calls in while the process exits: the
// library's destructor has ended the profile stream by then.
[[noreturn]] void lateHost(const TeePassInfo &pass) {
    void *library = loadAndRequest(VARNOK_LATE_LIBRARY, pass, &g_lateDecrypt);
    using SetRequest = void (*)(void (*)());
    const auto setRequest = reinterpret_cast<SetRequest>(dlsym(library, "vt_late_request_set"));
    if (setRequest == nullptr) {
        vt::ExitChild(15);
    }
    const std::vector<uint8_t> records = vt::RecordBytes({{"X", 5}, {"Y", 12}, {"Z", 13}});
    memcpy(g_lateRecords, records.data(), sizeof g_lateRecords);
    svp_ta_sim_set_profile_answer(g_lateRecords, sizeof g_lateRecords, sizeof g_lateRecords);
    if (halvex_sim_map(kLatePhys, sizeof g_lateBuffer, g_lateBuffer) != 0) {
        vt::ExitChild(16);
    }
    setRequest(lateRequest);
    exit(0); // NOLINT(concurrency-mt-unsafe): the host's own, single-threaded exit
}

// A request after the unload-time close neither empties the file nor adds
// to it: every report made before is there, as written.
TEST(Unload, ARequestAfterTheLibrarysDestructorLeavesTheFileWhole) {
    vt::Fresh([] {
        // The late request reads the real clock: reported, were it profiled.
        const TeePassInfo pass = reportingHost();
        ASSERT_NO_FATAL_FAILURE(runHost(lateHost, pass));
        EXPECT_TEXT(vt::TakeStdout(), vt::LevelBanner(2) + vt::Banner());
        EXPECT_TEXT(vt::TakeStderr(), "");
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), kReports);
        // The helper's request was made, and went through.
        EXPECT_TEXT(vt::ReadFile(kLateMark), "made");
    });
}

} // namespace
