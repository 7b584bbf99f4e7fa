// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's resolution of a device's paths under --root: it never
// leaves the tree, however the tree's links and limits are made.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor.h"
#include "doctor_kit.h"
#include "harness.h"

namespace {

using namespace doctor_test;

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
INSTANTIATE_TEST_SUITE_P(Doctor, LinkChain, ::testing::ValuesIn(kChains), vt::CaseName());

// What an image says whose level file, reached through links, is read.
const std::string kImgLevel1 =
    kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
    "ok    level-file  /Customer/varnok.ini first line \"debug_log_level=1\": level 1, announced and sent to "
    "the trusted application (command 265); reports go to standard error\n"
    "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n";

// Forty links that stay in the tree resolve, as on the device.
TEST(Doctor, FortyLinksInsideTheTreeResolve) {
    vt::Fresh([] {
        makeTree({{"root/etc/level", Kind::File, "debug_log_level=1\n"}});
        makeChain(kLevelPath, 40, "/etc/level");
        const Outcome r = runDoctor(kImage, kRoot);
        EXPECT_EQ(r.out, kImgLevel1);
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
        EXPECT_EQ(r.out, kImgLevel1);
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
        EXPECT_EQ(r.out, kImgLevel1);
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

} // namespace
