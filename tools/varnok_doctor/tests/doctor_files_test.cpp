// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's checks of the files the library reads, in scratch trees
// of a device's files (--root) and on a board: the UUID file, the level
// and profile files, the trusted application's file and what the secure
// OS answers for it.

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor_kit.h"
#include "harness.h"

namespace {

using namespace doctor_test;

// --- scratch trees of a device's files (--root) -----------------------------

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
     kImgNoSupplicantNode + kImgAccessUnasked + kImgSupplicant + kImgUuidMissing + kImgNoTaFile +
         kImgOffline + kImgLevelMissing + "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n",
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

// gtest names the suite after this empty fixture, and INSTANTIATE_TEST_SUITE_P sets Doctor before
// it, so a case runs as Doctor/Image.WholeOutput/ and the name its generator gives. The other
// tables of this file are wired the same way.
class Image : public ::testing::TestWithParam<Case> {};
// A run reports eight checks, so the four counts of a summary add up to 8: EmptyTree expects 0 + 2
// + 2 + 4. Warnings leave the exit status 0, as there; only the tree with a supplicant's node and
// no client's node expects 1. The whole text is compared, so a change to a message or to the order
// of the checks shows up here.
TEST_P(Image, WholeOutput) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Doctor, Image, ::testing::ValuesIn(kImageCases), vt::CaseName());

// --- the UUID file's first line, decided by the library's own parser ---------

struct UuidLine {
    const char *name;
    // Paths carry the root/ of the scratch tree, while the expected lines show them as the device
    // sees them: root/lib/optee_armtz is reported as /lib/optee_armtz.
    std::vector<Entry> tree;
    std::string uuidLine;
    // Follows from the uuid-file result: a UUID that could be made out, even from a wrong form, is
    // looked for as a .ta file, and so is the default one; if none could be made out, the check is
    // skipped (kImgNoTaNeeded).
    std::string taLine;
    std::string summary;
};

// For a line from which no UUID can be made out. ta-file is then skipped and does not warn, which
// is the whole difference from kUuidFormSummary: 1 warn and 5 skip against 2 and 4.
const std::string kUuidFailSummary = "summary: 1 FAIL (uuid-file), 1 warn, 1 ok, 5 skip\n";
// For a UUID written in a familiar but wrong form, whose .ta file is looked for and not found:
// that is the second warning.
const std::string kUuidFormSummary = "summary: 1 FAIL (uuid-file), 2 warn, 1 ok, 4 skip\n";
// The line to write has 8 + 4 + 4 + 16 digits and 3 dashes, 35 characters, as many as the library
// reads. Both FamiliarDashedForm and ThirtyTwoDigits end with this remedy, since they spell the
// same UUID.
const std::string kWriteDefault =
    rem("write the first line as 79f0049a-4098-8642-ab92e65be0885f95 (the same UUID in the file's form)");

// Positions in the messages count from 1. In 79f0049a-4098-8642-ab92-e65be0885f95 the fourth dash
// is character 24 and the whole is 36 long, so it is known as the dashed form; DashInTheLastDigits
// lacks the last digit, gives no UUID, and gets the message about character 24. BracedUpperCase
// counts 39: the 36, two braces and the carriage return. ZeroByte states its length, 37, because a
// std::string made from the literal alone would stop at the zero: 23 characters, the zero, 12
// digits and the newline.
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
    // finish writes the names of failed checks in brackets only if there are some, so the searched
    // text is found in "1 FAIL (uuid-file)" and not in "0 FAIL,", and the exit status needs no
    // field of its own.
    check({p.name, &kImage, kRoot, p.tree, kFirstGen, nullptr,
           p.summary.find("FAIL (") != std::string::npos ? 1 : 0,
           kImgNoDriver + kImgSupplicant + p.uuidLine + p.taLine + kImgOffline + kImgLevelMissing + p.summary,
           nullptr});
}
INSTANTIATE_TEST_SUITE_P(Doctor, UuidFile, ::testing::ValuesIn(kUuidLines), vt::CaseName());

// --- the debug level file and, at level 2, the profile file -----------------

struct LevelLine {
    // The test compares this name with ProfileAccepted to pick the case it runs a second time, so
    // a rename must be made in both places.
    const char *name;
    std::vector<Entry> tree;
    // The whole text of the level-file check, which at level 2 goes on with what would become of
    // the profile file, and then the remedy if it warns.
    std::string levelLine;
    // Must agree with the status at the start of levelLine, because the test chooses the summary
    // by it.
    bool warns;
};

// The level is the number after the key and its equals signs: debug_log_level==1=5 gives 1 and
// debug_log_level=-7 gives -7, while log_level=2 does not start with the key and gives 0. In the
// level 2 cases the profile file may be created in a folder that is there, or emptied if it is a
// regular file with one link; a link of either kind or a folder is refused. In ProfileHardLink the
// target is listed before the link to it, since a hard link can only be made to a file that
// exists.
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
    // The level-file result is the only one that changes between cases: as ok it makes 2 warn and
    // 2 ok, as a warning 3 and 1.
    const std::string summary =
        p.warns ? "summary: 0 FAIL, 3 warn, 1 ok, 4 skip\n" : "summary: 0 FAIL, 2 warn, 2 ok, 4 skip\n";
    // The expected status is 0 even for an unsupported level or a refused profile file: in these
    // cases the check warns and does not fail.
    check(
        {p.name, &kImage, kRoot, p.tree, kFirstGen, nullptr, 0,
         kImgNoDriver + kImgSupplicant + kImgUuidMissing + kImgNoTaFile + kImgOffline + p.levelLine + summary,
         nullptr});
    // Looking never changes the profile file.
    if (p.name == std::string("ProfileAccepted")) {
        // A second run, in a fresh folder, because the output cannot show whether the file was
        // touched. The library would empty this file at its first profiled request; the doctor
        // only says so, and if it did the same nothing would be left of the three bytes.
        vt::Fresh([&p] {
            makeTree(p.tree);
            runDoctor(kImage, kRoot);
            EXPECT_EQ(vt::ReadFile(kProfilePath), "old");
        });
    }
}
INSTANTIATE_TEST_SUITE_P(Doctor, LevelFile, ::testing::ValuesIn(kLevelLines), vt::CaseName());

// --- the trusted application's file, on a board, in both client modes ------

struct TaFile {
    const char *name;
    // Paths have no root/ here: a board run is given no --root, and its lines show the paths just
    // as they are written in the tree.
    std::vector<Entry> tree;
    std::string line; // the ta-file line, and its remedy
    // Whether ta-file is among the failed checks of the summary. It does not change the exit
    // status, which is 1 in all these cases because of the driver.
    bool fails;
    bool needsDigest; // only a build with SHA-256 can tell
};

// The UUID in the file's form, without the dash in the last 16 digits. A file of this name counts
// only if the canonical one is not there.
const char kTaOld[] = "lib/optee_armtz/79f0049a-4098-8642-ab92e65be0885f95.ta";
// Must stay above the constants and tables built from it: within one file, objects like this are
// initialised in the order they are written, and an earlier use would read a string not yet made.
const std::string kTaLive = "lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta";
// The remedy for a file that does not pass for a signed trusted application at all: empty, shorter
// than the header, of an unknown image type or with another magic.
const std::string kReinstall = rem(
    "install the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this secure OS in its place");
// The remedy for a file whose header can be read but whose contents do not fit it, being cut, too
// long or changed.
const std::string kDamaged =
    rem("the file is damaged: reinstall the signed 79f0049a-4098-8642-ab92-e65be0885f95.ta as built for this "
        "secure OS");
// Holds the canonical path, so ShorterThanTheHeader, which uses the older name, spells out its
// line itself.
const std::string kTaCannot = "FAIL  ta-file     " + kTaLive + " cannot be a trusted application: ";

// The intact file with one byte of its image changed.
std::string changedByte(std::string ta) {
    // ta is a copy, so kSignedTa stays whole. Flipping one bit of the third byte from the end
    // leaves the length as it was: the sizes still add up and only the digest can show the change.
    ta[ta.size() - 3] = static_cast<char>(ta[ta.size() - 3] ^ 0x20);
    return ta;
}
// The first argument is the header's image type: 0 plain, 1 bootstrap, 2 encrypted, 3 subkey, as
// the message expected in UnknownImageType lists them.
const std::string kPlainTa = makeTa(0, "plain image");
// The third argument is the signature's size. With 512 here and 256 in OtherDigestAlgorithm, a
// total worked out from one assumed size would be wrong for one of them.
const std::string kEncryptedTa = makeTa(2, "ciphertext", 512);
const std::string kSubkeyTa = makeTa(3, "subkey and the trusted application");

// The 313 bytes in OtherDigestAlgorithm are a header of 20, a digest of 32, a signature of 256 and
// the 5 of "image". ShorterThanTheHeader holds 4 + 15 = 19, one byte too few. CanonicalBeforeOlder
// puts a plain file at the canonical name and a bootstrap one at the older, so that the kind and
// size in the line tell which was taken. In WrongMagic the literal is split after \x7f, since the
// E that follows is a hexadecimal digit and would be read as part of the escape.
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
// The one warning in the board summaries below. A supplicant that does not run is no failure,
// since a trusted application built into the secure OS can be opened without it.
const std::string kBoardSupplicant =
    "warn  supplicant  not running: only a trusted application built into the "
    "secure OS can be opened; one installed as a .ta file needs it\n" +
    rem("install tee-supplicant (Debian: the tee-supplicant package) and start it");

class TaFiles : public ::testing::TestWithParam<TaCase> {};
// Each row of the table runs with the client in either mode. The session is expected to open even
// where ta-file fails, so the ta-file line must come from the doctor's own look at the file and
// not from an answer of the secure OS.
TEST_P(TaFiles, NamesWhatWasFoundAndWhyItCannotLoad) {
    const TaCase &p = GetParam();
    // Without SHA-256 a changed byte cannot be seen, as the sizes still add up, and the expected
    // failure would not come.
    if (p.failure.needsDigest && !VARNOK_DOCTOR_SHA256) {
        GTEST_SKIP() << "this build has no SHA-256 (nettle-dev): the digest is not checked";
    }
    const bool upstream = p.client == kUpstream;
    // The status is 1 for whole files too, because a board tree with no device node fails the
    // driver check. The mode changes the context line and nothing else. With the file at fault one
    // ok turns into a FAIL: 1 FAIL and 5 ok become 2 and 4.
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
// The generator must put the mode into the name: a row comes up once for each mode, and gtest
// refuses two cases of the same name.
INSTANTIATE_TEST_SUITE_P(Doctor, TaFiles, ::testing::ValuesIn(overBothClients(kTaFiles)),
                         clientCaseName<TaFile>);

// --- what the secure OS answers for the file the ta-file check saw ----------

// OP-TEE answers an empty file with OUT_OF_MEMORY and a damaged one with
// SECURITY, as it does one signed with another key: the session's cause
// follows what the ta-file check found.
struct TaAnswer {
    const char *name;
    std::string ta; // the file's bytes at the canonical name
    // What failOpen makes the opening of a session answer, whatever the file holds.
    TEEC_Result result;
    std::string taLine;
    std::string
        session; // after "FAIL  session     <uuid>, public login: <answer> from TEEC_ORIGIN_TEE (3): "
    std::string remedy;
    // Set for the intact file as well: only a matching digest lets the doctor blame the key and
    // not damage.
    bool needsDigest;
};

// The cause is drawn from file and answer together. The same 100-byte file is said to be one the
// secure OS could not load when the answer is OUT_OF_MEMORY, and one it refused as damaged when it
// is SECURITY. SECURITY in turn means damage for the cut and the changed file, but another signing
// key for the whole one.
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
    // A copy for the lambda to capture by value, so that it does not hold on to p.
    const TEEC_Result result = p.result;
    // Driver and session fail in all these cases, so the status is 1 and the count starts at 2
    // FAIL. A bad file adds ta-file, which stands before session because the names are listed in
    // the order the checks report. The origin passed to failOpen is the one the expected line
    // shows as 3.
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

} // namespace
