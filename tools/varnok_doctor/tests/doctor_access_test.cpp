// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's check of who may open the client node (--user): the
// tree's passwd and group, read as the C library reads them, and the
// live access of a named user and of this one.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor_kit.h"
#include "harness.h"
#include "tee_sim.h"

namespace {

using namespace doctor_test;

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
           kImgNoSupplicantNode + p.line + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
               kImgLevelMissing +
               (p.line.rfind("FAIL", 0) == 0 ? "summary: 1 FAIL (access), 2 warn, 2 ok, 3 skip\n"
                                             : "summary: 0 FAIL, 2 warn, 3 ok, 3 skip\n"),
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, UserAccess, ::testing::ValuesIn(kAccesses), vt::CaseName());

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
           kImgNoSupplicantNode + p.line + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline +
               kImgLevelMissing +
               (fails ? "summary: 1 FAIL (access), 2 warn, 2 ok, 3 skip\n"
                      : "summary: 0 FAIL, 2 warn, 3 ok, 3 skip\n"),
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, TreeAccounts, ::testing::ValuesIn(kAccountsCases), vt::CaseName());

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

} // namespace
