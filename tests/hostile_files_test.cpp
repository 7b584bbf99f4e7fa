// SPDX-License-Identifier: BSD-2-Clause
// What sits at the library's three paths is not the library's to trust:
// the configuration files as folders, FIFOs, sockets, links to a terminal or
// a device, empty, unreadable, binary or with a first line far longer than
// the 35 characters read; the profile file as a folder, a FIFO, a device, a
// symbolic or hard link, another user's file, a file or folder that cannot
// be written; and any of them swapped for something else between the
// library's look at the path and its open. Each case must behave as
// documented, write nothing anywhere (the whole case folder is compared
// before and after), not crash and not hang.
//
// The library runs in a child that is an ordinary user even when the tests
// run as root, so that permissions mean what they say.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "file_contents.h"
#include "harness.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace {

using vt::Banner;

constexpr uint32_t kLength = 1000;
// Every case is over in well under a second; a blocked read or open is
// ended by the alarm and fails the case instead of hanging the suite.
constexpr unsigned kHangSeconds = 20;

// Type, mode, size, modification time and content of everything in the
// case folder but the captured console.
std::map<std::string, std::string> snapshot(const std::string &dir = ".") {
    std::map<std::string, std::string> entries;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        const std::string path = std::string(dir).append("/").append(name);
        if (name == "." || name == ".." || path == "./stdout" || path == "./stderr") {
            continue;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        std::string what = std::to_string(st.st_mode);
        what += " " + std::to_string(st.st_size);
        what += " " + std::to_string(st.st_mtim.tv_sec);
        what += "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            what += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            chmod(path.c_str(), st.st_mode | S_IRUSR); // the snapshot runs as the folder's owner
            what += " " + vt::ReadFile(path);
            chmod(path.c_str(), st.st_mode);
        } else if (S_ISDIR(st.st_mode)) {
            for (const auto &inner : snapshot(path)) {
                entries.insert(inner);
            }
        }
        entries[path] = what;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return entries;
}

// What differs between two snapshots, for the failure message.
std::string difference(const std::map<std::string, std::string> &before,
                       const std::map<std::string, std::string> &after) {
    std::string d;
    for (const auto &e : after) {
        const auto was = before.find(e.first);
        if (was == before.end() || was->second != e.second) {
            d += "\n  " + e.first + (was == before.end() ? " appeared" : " changed");
        }
    }
    for (const auto &e : before) {
        if (after.count(e.first) == 0) {
            d += "\n  " + e.first + " disappeared";
        }
    }
    return d;
}

// The case folder and its two subfolders opened up for the user below, so
// that only the modes a case sets stand in the way.
void openUp() {
    ASSERT_EQ(chmod(".", 0711), 0);
    ASSERT_EQ(chmod("Customer", 0777), 0);
    ASSERT_EQ(chmod("tmp", 0777), 0);
}

// The user the library runs as: "nobody" when the tests run as root.
struct User {
    uid_t uid;
    gid_t gid;
};
User libraryUser() {
    if (geteuid() != 0) {
        return {geteuid(), getegid()};
    }
    const struct passwd *nobody = getpwnam("nobody");
    return {nobody != nullptr ? nobody->pw_uid : 65534, nobody != nullptr ? nobody->pw_gid : 65534};
}

// Makes path the library user's own (a no-op unless the tests run as root).
void giveToLibraryUser(const char *path) {
    if (geteuid() != 0) {
        return;
    }
    const User u = libraryUser();
    ASSERT_EQ(lchown(path, u.uid, u.gid), 0) << path << ": " << strerror(errno);
}

// Runs body in a child of the case's process, as the library user, under
// the alarm. The console the child prints is read back by the caller. Its
// failures are reported as the case's own (the kit's reporter is
// inherited); status 1 says it had some.
void asUser(const std::function<void()> &body) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0) {
            const User u = libraryUser();
            if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0 || geteuid() == 0) {
                fprintf(stderr, "cannot drop root privileges\n");
                vt::ExitChild(2);
            }
        }
        const int failuresBefore = vt::ChildFailures();
        alarm(kHangSeconds);
        body();
        fflush(stdout);
        fflush(stderr);
        vt::ExitChild(vt::ChildFailures() != failuresBefore ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "the library hung: the alarm ended it after " << kHangSeconds << " s";
    const bool ended = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
    const vt::Ending e{WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), "",
                       ""};
    EXPECT_TRUE(ended || (e.signaled && e.code == SIGALRM))
        << "the unprivileged child " << e.Words() << "; its standard error: " << vt::TakeStderr();
}

// A terminal to link to: the slave side of a new pseudo-terminal, which
// works without root and without a controlling terminal. Its master stays
// open and silent, so that a read of the slave would wait forever.
int g_terminalMaster = -1;

std::string openTerminal(std::string *why) {
    g_terminalMaster = posix_openpt(O_RDWR | O_NOCTTY);
    const bool ready =
        g_terminalMaster >= 0 && grantpt(g_terminalMaster) == 0 && unlockpt(g_terminalMaster) == 0;
    const char *slave = ready ? ptsname(g_terminalMaster) : nullptr;
    if (slave == nullptr) {
        *why = std::string("no pseudo-terminal to link to (posix_openpt: ") + strerror(errno) + ")";
        return "";
    }
    return slave;
}

// Asked before the case's child is made, so that a missing terminal skips
// the case with its reason.
bool terminalAvailable(std::string *why) {
    const bool ok = !openTerminal(why).empty();
    if (g_terminalMaster >= 0) {
        close(g_terminalMaster);
        g_terminalMaster = -1;
    }
    return ok;
}

// Takes whatever is at path away, folder or not, and writes a file there.
void replaceWith(const char *path, const std::string &content) {
    if (rmdir(path) != 0) {
        unlink(path);
    }
    vt::WriteFile(path, content);
}

// The configuration files a case starts from, the default UUID and the
// level line (none when it is nullptr), and the record of a mapped buffer.
TeePassInfo configured(const char *levelLine) {
    vt::WriteFile(vt::kUuidFile, vt::kDefaultUuidLine);
    if (levelLine != nullptr) {
        vt::WriteFile(vt::kLevelFile, levelLine);
    }
    const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
    return vt::Pass(b, 1, kLength);
}

// --- configuration files ----------------------------------------------------

enum class Plant { Folder, Fifo, Socket, TerminalLink, DeviceLink, Content, Unreadable };

// A socket bound at path; the file stays when the socket is closed.
void bindSocket(const char *path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(strlen(path), sizeof address.sun_path);
    memcpy(address.sun_path, path, strlen(path));
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << strerror(errno);
    close(fd);
}

struct FileCase {
    const char *name;
    Plant plant;
    std::string content;
};

void plant(const char *path, const FileCase &c) {
    switch (c.plant) {
    case Plant::Folder:
        ASSERT_EQ(mkdir(path, 0755), 0);
        return;
    case Plant::Fifo:
        ASSERT_EQ(mkfifo(path, 0666), 0);
        return;
    case Plant::Socket:
        bindSocket(path);
        return;
    case Plant::DeviceLink:
        // Reading it would give zero bytes: an empty line.
        ASSERT_EQ(symlink("/dev/zero", path), 0);
        return;
    case Plant::TerminalLink: {
        std::string why;
        const std::string terminal = openTerminal(&why);
        ASSERT_FALSE(terminal.empty()) << why;
        // The library's user could open and read it, were it to try.
        giveToLibraryUser(terminal.c_str());
        ASSERT_EQ(symlink(terminal.c_str(), path), 0);
        return;
    }
    case Plant::Content:
    case Plant::Unreadable:
        break;
    }
    vt::WriteFile(path, c.content);
    if (c.plant == Plant::Unreadable) {
        ASSERT_EQ(chmod(path, 0), 0);
    }
}

const char kOtherUuid[] = "12345678-9abc-def0-0123456789abcdef\n";

enum class UuidOutcome { Rejected, DefaultUsed, Accepted };

struct UuidCase {
    FileCase file;
    UuidOutcome outcome;
};

void PrintTo(const UuidCase &c, std::ostream *os) { *os << c.file.name; }

// Every kind of file planted, then the hostile contents (file_contents.h)
// as regular files.
std::vector<UuidCase> uuidCases() {
    std::vector<UuidCase> cases = {
        // Anything but a regular file is never opened: a file that cannot be
        // opened, so the default is used, whatever its type.
        {{"Folder", Plant::Folder, ""}, UuidOutcome::DefaultUsed},
        // Never waited on.
        {{"Fifo", Plant::Fifo, ""}, UuidOutcome::DefaultUsed},
        {{"Socket", Plant::Socket, ""}, UuidOutcome::DefaultUsed},
        {{"LinkToATerminal", Plant::TerminalLink, ""}, UuidOutcome::DefaultUsed},
        {{"LinkToADevice", Plant::DeviceLink, ""}, UuidOutcome::DefaultUsed},
        // Cannot be opened: the default, not the UUID the file would name.
        {{"Unreadable", Plant::Unreadable, kOtherUuid}, UuidOutcome::DefaultUsed},
    };
    for (const vt::UuidContent &u : vt::kUuidContents) {
        cases.push_back({{u.name, Plant::Content, u.content},
                         u.accepted ? UuidOutcome::Accepted : UuidOutcome::Rejected});
    }
    return cases;
}

class HostileUuidFile : public ::testing::TestWithParam<UuidCase> {};

// Skips a case that links to a terminal where none can be made.
#define SKIP_WITHOUT_TERMINAL(plantKind)                                                                     \
    do {                                                                                                     \
        std::string why;                                                                                     \
        if ((plantKind) == Plant::TerminalLink && !terminalAvailable(&why)) {                                \
            GTEST_SKIP() << why;                                                                             \
        }                                                                                                    \
    } while (false)

TEST_P(HostileUuidFile, ChoosesAsDocumented) {
    const UuidCase c = GetParam();
    SKIP_WITHOUT_TERMINAL(c.file.plant);
    vt::Fresh([&] {
        openUp();
        plant(vt::kUuidFile, c.file);
        const auto before = snapshot();
        asUser([&] {
            // Twice: the file is read again whenever no session is open.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(UnLockAVBuffer(), c.outcome == UuidOutcome::Rejected ? 1 : 0);
            }
            EXPECT_EQ(tee_sim_open_sessions(), 0u);
            // init, alloc, open, 254, close, release, finalize, twice; a
            // real client (upstream) initialises twice, and the kernel sees
            // the block as any shared memory
            EXPECT_EQ(tee_sim_calls_total(), c.outcome == UuidOutcome::Rejected ? 0u
                                             : vt::kOverRealClient              ? 12u
                                                                                : 14u);
        });
        const std::string unlocked = vt::kUnlocked;
        const std::string openFailed = vt::UuidFileMissing();
        switch (c.outcome) {
        case UuidOutcome::Rejected: {
            const std::string rejected = vt::kUuidRejected + vt::kUnlockSelectFailed;
            EXPECT_TEXT(vt::TakeStdout(), rejected + rejected);
            break;
        }
        case UuidOutcome::DefaultUsed:
            EXPECT_TEXT(vt::TakeStdout(), openFailed + Banner() + unlocked + openFailed + unlocked);
            break;
        case UuidOutcome::Accepted:
            EXPECT_TEXT(vt::TakeStdout(), Banner() + unlocked + unlocked);
            break;
        }
        EXPECT_TEXT(vt::TakeStderr(), "");
        EXPECT_EQ(difference(before, snapshot()), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Files, HostileUuidFile, ::testing::ValuesIn(uuidCases()),
                         [](const ::testing::TestParamInfo<UuidCase> &i) { return i.param.file.name; });

struct LevelCase {
    FileCase file;
    bool keyed;    // the first line holds the key
    int32_t level; // then the level it sets
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.file.name; }

// Every kind of file planted, then the hostile contents as regular files.
std::vector<LevelCase> levelCases() {
    std::vector<LevelCase> cases = {
        // Each of these is no configuration: level 0, and never looked for again.
        {{"Folder", Plant::Folder, ""}, false, 0},
        {{"Fifo", Plant::Fifo, ""}, false, 0},
        {{"Socket", Plant::Socket, ""}, false, 0},
        {{"LinkToATerminal", Plant::TerminalLink, ""}, false, 0},
        {{"LinkToADevice", Plant::DeviceLink, ""}, false, 0},
        {{"Unreadable", Plant::Unreadable, "debug_log_level=2\n"}, false, 0},
    };
    for (const vt::LevelContent &l : vt::kLevelContents) {
        cases.push_back({{l.name, Plant::Content, l.content}, l.keyed, l.level});
    }
    return cases;
}

class HostileLevelFile : public ::testing::TestWithParam<LevelCase> {};

TEST_P(HostileLevelFile, SetsTheLevelAsDocumented) {
    const LevelCase c = GetParam();
    SKIP_WITHOUT_TERMINAL(c.file.plant);
    vt::Fresh([&] {
        const TeePassInfo pass = configured(nullptr);
        openUp();
        plant(vt::kLevelFile, c.file);
        auto before = snapshot();
        asUser([&] {
            EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            // Dealt with: a good line written now is not read.
            replaceWith(vt::kLevelFile, "debug_log_level=1\n");
            EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            SvpTaSimState ta;
            svp_ta_sim_state(&ta);
            EXPECT_EQ(ta.log_level_count, c.keyed ? 1u : 0u);
            EXPECT_EQ(ta.log_level, c.keyed ? static_cast<uint32_t>(c.level) : 0u);
        });
        const std::string first =
            c.keyed ? vt::LevelBanner(c.level) + Banner() + vt::LevelWarningAt(c.level) : Banner();
        EXPECT_TEXT(vt::TakeStdout(), first + (c.keyed ? vt::LevelWarningAt(c.level) : ""));
        EXPECT_TEXT(vt::TakeStderr(), "");
        // Only the level file was replaced, and at level 2 the profile file
        // was created.
        auto after = snapshot();
        for (auto *entries : {&before, &after}) {
            entries->erase(std::string("./") + vt::kLevelFile);
            // Their times change when the level file is replaced and the
            // profile file made.
            entries->erase("./Customer");
            entries->erase("./tmp");
        }
        const bool profiled = c.keyed && c.level == 2;
        EXPECT_EQ(after.erase(std::string("./") + vt::kProfileFile), profiled ? 1u : 0u);
        EXPECT_EQ(difference(before, after), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Files, HostileLevelFile, ::testing::ValuesIn(levelCases()),
                         [](const ::testing::TestParamInfo<LevelCase> &i) { return i.param.file.name; });

// --- the profile file -------------------------------------------------------

struct ProfileCase {
    const char *name;
    void (*plant)();
    const char *needsRoot; // why, when the case cannot be set up otherwise
    void (*verify)();      // what else must hold afterwards, if anything
};

void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

const char kKept[] = "kept.txt";
const char kKeptContent[] = "an earlier report, or anything else\n";

void profileAsFolder() { ASSERT_EQ(mkdir(vt::kProfileFile, 0755), 0); }
void profileAsLink() {
    vt::WriteFile(kKept, kKeptContent);
    ASSERT_EQ(symlink("../kept.txt", vt::kProfileFile), 0);
}
void profileUnwritable() {
    vt::WriteFile(vt::kProfileFile, kKeptContent);
    ASSERT_EQ(chmod(vt::kProfileFile, 0444), 0);
}
void folderUnwritable() { ASSERT_EQ(chmod("tmp", 0555), 0); }
// The library's user owns the kept file and may write it: only its second
// name stands in the way.
void profileAsHardLink() {
    vt::WriteFile(kKept, kKeptContent);
    ASSERT_EQ(chmod(kKept, 0644), 0);
    giveToLibraryUser(kKept);
    ASSERT_EQ(link(kKept, vt::kProfileFile), 0);
}
// Writable by everyone, so only its owner (root, not the library's user)
// stands in the way.
void profileOfAnotherUser() {
    vt::WriteFile(vt::kProfileFile, kKeptContent);
    ASSERT_EQ(chmod(vt::kProfileFile, 0666), 0);
}
// Writable by the library's user; a reader is kept on it, so that whatever
// were written into it could be read back.
int g_fifoReader = -1;
void profileAsFifo() {
    ASSERT_EQ(mkfifo(vt::kProfileFile, 0666), 0);
    ASSERT_EQ(chmod(vt::kProfileFile, 0666), 0); // whatever the umask
    g_fifoReader = open(vt::kProfileFile, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(g_fifoReader, 0) << strerror(errno);
}
// /dev/null's numbers: opening it would succeed, and run its driver's open.
// Writable by the library's user, whatever the umask.
void profileAsDevice() {
    ASSERT_EQ(mknod(vt::kProfileFile, S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    ASSERT_EQ(chmod(vt::kProfileFile, 0666), 0);
}
// Empty, and no writer left on it: the end of the FIFO.
void nothingWentThroughTheFifo() {
    char c;
    EXPECT_EQ(read(g_fifoReader, &c, 1), 0);
}

const ProfileCase kProfileCases[] = {
    {"Folder", profileAsFolder, nullptr, nullptr},
    {"Fifo", profileAsFifo, nullptr, nothingWentThroughTheFifo},
    {"DeviceNode", profileAsDevice, "only root can make a device node", nullptr},
    {"LinkToAFile", profileAsLink, nullptr, nullptr},
    {"HardLinkToAKeptFile", profileAsHardLink, nullptr, nullptr},
    {"FileOfAnotherUser", profileOfAnotherUser, "only root can leave a file of another user's there",
     nullptr},
    {"UnwritableFile", profileUnwritable, nullptr, nullptr},
    {"UnwritableFolder", folderUnwritable, nullptr, nullptr},
};

class HostileProfilePath : public ::testing::TestWithParam<ProfileCase> {};

// Watches what is at path (a link itself, not its target) for being opened.
int watchOpens(const char *path) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_GE(inotify_add_watch(fd, path, IN_OPEN | IN_DONT_FOLLOW), 0) << path << ": " << strerror(errno);
    return fd;
}

// How many opens the watch saw.
int opensSeen(int fd) {
    char events[4096];
    int opens = 0;
    ssize_t n;
    while ((n = read(fd, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < n;) {
            inotify_event e;
            memcpy(&e, events + at, sizeof e);
            opens += (e.mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof e + e.len);
        }
    }
    close(fd);
    return opens;
}

// Refused: the requests go on unprofiled and nothing is written anywhere;
// whatever is at the path is refused before it is opened.
TEST_P(HostileProfilePath, IsLeftAlone) {
    const ProfileCase c = GetParam();
    if (c.needsRoot != nullptr && geteuid() != 0) {
        GTEST_SKIP() << "needs root: " << c.needsRoot;
    }
    vt::Fresh([&] {
        const TeePassInfo pass = configured("debug_log_level=2\n");
        openUp();
        c.plant();
        // An ordinary request and a peak: the second would report.
        vt::ScriptDurations({{1000, 1010}, {2000, 2050}, {3000, 3020}});
        const auto before = snapshot();
        struct stat st;
        const int watch = lstat(vt::kProfileFile, &st) == 0 ? watchOpens(vt::kProfileFile) : -1;
        asUser([&] {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            }
            EXPECT_EQ(UnLockAVBuffer(), 0);
            EXPECT_EQ(vt::ClockReads(), 6);
        });
        if (watch >= 0) {
            EXPECT_EQ(opensSeen(watch), 0) << "what is at the profile path was opened";
        }
        EXPECT_TEXT(vt::TakeStdout(), vt::LevelBanner(2) + Banner() + vt::kUnlocked);
        EXPECT_TEXT(vt::TakeStderr(), "");
        EXPECT_EQ(difference(before, snapshot()), "");
        if (c.verify != nullptr) {
            c.verify();
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Obstacles, HostileProfilePath, ::testing::ValuesIn(kProfileCases), vt::CaseName());

// The reports of three requests of 10, 50 and 20 ms, the trusted
// application answering records X, Y, Z.
const std::string kReports =
    vt::ReportClientLine({50, 1000, 20, 1, 50, 8, 50, 10, 30}) + vt::ReportTaLine(8, 42, 2000, 2050) +
    vt::RecordText("X", 5, 5) + vt::RecordText("Y", 7, 12) + vt::RecordText("Z", 1, 13) + "\n" +
    vt::ReportClientLine({20, 1000, 50, 1, 50, 8, 50, 15, 26}) + vt::ReportTaLine(8, 12, 3000, 3020) +
    vt::RecordText("X", 5, 5) + vt::RecordText("Y", 7, 12) + vt::RecordText("Z", 1, 13) + "\n";

struct ModeCase {
    const char *name;
    bool existing; // a file of the library user's, writable by everyone, is there
    mode_t umask;
    mode_t mode; // the file's mode afterwards
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

const ModeCase kModeCases[] = {
    {"CreatedUnderUmaskZero", false, 0, 0644},
    // 0644 less the umask's bits: never looser.
    {"CreatedUnderUmask077", false, 077, 0600},
    {"OwnFileWritableByOthers", true, 0, 0644},
};

class ProfileFileMode : public ::testing::TestWithParam<ModeCase> {};

// Whatever the umask allows, and whatever an earlier run left, the file the
// reports go to is writable by its owner only, and no looser than the
// umask asks.
TEST_P(ProfileFileMode, IsWritableByItsOwnerOnly) {
    const ModeCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = configured("debug_log_level=2\n");
        vt::AnswerRecords({{"X", 5}, {"Y", 12}, {"Z", 13}});
        openUp();
        if (c.existing) {
            vt::WriteFile(vt::kProfileFile, kKeptContent);
            ASSERT_EQ(chmod(vt::kProfileFile, 0666), 0);
            giveToLibraryUser(vt::kProfileFile);
        }
        vt::ScriptDurations({{1000, 1010}, {2000, 2050}, {3000, 3020}});
        asUser([&] {
            umask(c.umask);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            }
            EXPECT_EQ(UnLockAVBuffer(), 0);
        });
        EXPECT_TEXT(vt::TakeStdout(), vt::LevelBanner(2) + Banner() + vt::kUnlocked);
        EXPECT_TEXT(vt::TakeStderr(), "");
        struct stat st;
        ASSERT_EQ(lstat(vt::kProfileFile, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, libraryUser().uid);
        EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), kReports);
    });
}

INSTANTIATE_TEST_SUITE_P(Umask, ProfileFileMode, ::testing::ValuesIn(kModeCases), vt::CaseName());

// --- swapped between the look and the open -----------------------------------

// The path whose next open the interposed open below swaps, and the swap.
const char *g_swapPath;
void (*g_swap)();
int g_swapsMade;

const char kThirdUuid[] = "0badc0de-1111-2222-33334444deadbeef\n";
const char kFifoSwap[] = "Customer/swapped";

// Readers of the FIFOs swapped in, for what was left in them.
int g_swapReader = -1;
const char kFifoContent[] = "debug_log_level=2\n";

// A FIFO holding a line, its reader kept, renamed over path.
void fifoOver(const char *path) {
    ASSERT_EQ(mkfifo(kFifoSwap, 0666), 0) << strerror(errno);
    g_swapReader = open(kFifoSwap, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(g_swapReader, 0) << strerror(errno);
    const int writer = open(kFifoSwap, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0) << strerror(errno);
    ASSERT_EQ(write(writer, kFifoContent, strlen(kFifoContent)), static_cast<ssize_t>(strlen(kFifoContent)));
    close(writer);
    ASSERT_EQ(rename(kFifoSwap, path), 0) << strerror(errno);
}

// All of the line is still in the FIFO: nothing read it.
void fifoUnread() {
    char got[64] = {};
    EXPECT_EQ(read(g_swapReader, got, sizeof got), static_cast<ssize_t>(strlen(kFifoContent)));
    EXPECT_STREQ(got, kFifoContent);
}

} // namespace

// The library's open, interposed (the test program comes first in the
// lookup, under both names a build may call): when it opens the armed path,
// the swap is made just before the call reaches the kernel, as by an
// attacker who wins the race between the library's look and its open.
namespace {
using OpenFunction = int (*)(const char *, int, ...);

// What the name stands for after this program: the C library's open, or a
// preloaded one that plays device nodes (the stand-in TEE driver).
OpenFunction nextOpen(const char *name) { return reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name)); }

// The library's opens of its three files, each with whether its
// descriptor would be inherited across an exec, as seen just after the open.
struct Opened {
    const char *path;
    bool closeOnExec;
};
Opened g_opened[16];
int g_openedCount;

bool isLibraryFile(const char *path) {
    return strcmp(path, vt::kUuidFile) == 0 || strcmp(path, vt::kLevelFile) == 0 ||
           strcmp(path, vt::kProfileFile) == 0;
}

// The descriptor whose next reads the interposed read below interrupts
// (EINTR), as a signal caught during the read would, and how many.
const char *g_interruptPath;
int g_interruptFd = -1;
int g_interruptsLeft;
int g_interruptsMade;

int swappingOpen(OpenFunction next, const char *path, int flags, va_list args) {
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        mode = va_arg(args, unsigned);
    }
    if (g_swapPath != nullptr && strcmp(path, g_swapPath) == 0) {
        g_swap();
        g_swapPath = nullptr;
        ++g_swapsMade;
    }
    const int fd = next(path, flags, mode);
    if (fd >= 0 && isLibraryFile(path) && g_openedCount < 16) {
        const int fdFlags = fcntl(fd, F_GETFD);
        g_opened[g_openedCount++] = {path, fdFlags >= 0 && (fdFlags & FD_CLOEXEC) != 0};
    }
    if (fd >= 0 && g_interruptPath != nullptr && strcmp(path, g_interruptPath) == 0) {
        g_interruptFd = fd;
    }
    return fd;
}

using ReadFunction = ssize_t (*)(int, void *, size_t);
using ReadChkFunction = ssize_t (*)(int, void *, size_t, size_t);

bool interrupted(int fd) {
    if (fd < 0 || fd != g_interruptFd || g_interruptsLeft == 0) {
        return false;
    }
    --g_interruptsLeft;
    ++g_interruptsMade;
    errno = EINTR;
    return true;
}
} // namespace

// The library's read, interposed as its open is (fortified builds may call
// __read_chk instead).
extern "C" ssize_t vtRead(int fd, void *buffer, size_t size) __asm__("read");
extern "C" ssize_t vtRead(int fd, void *buffer, size_t size) {
    static const auto next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    return interrupted(fd) ? -1 : next(fd, buffer, size);
}
extern "C" ssize_t vtReadChk(int fd, void *buffer, size_t size, size_t room) __asm__("__read_chk");
extern "C" ssize_t vtReadChk(int fd, void *buffer, size_t size, size_t room) {
    static const auto next = reinterpret_cast<ReadChkFunction>(dlsym(RTLD_NEXT, "__read_chk"));
    return interrupted(fd) ? -1 : next(fd, buffer, size, room);
}

extern "C" int vtOpen(const char *path, int flags, ...) __asm__("open");
extern "C" int vtOpen(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const OpenFunction next = nextOpen("open");
    const int fd = swappingOpen(next, path, flags, args);
    va_end(args);
    return fd;
}
extern "C" int vtOpen64(const char *path, int flags, ...) __asm__("open64");
extern "C" int vtOpen64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    static const OpenFunction next = nextOpen("open64");
    const int fd = swappingOpen(next, path, flags, args);
    va_end(args);
    return fd;
}

namespace {

// A configuration file that is a regular file when the library looks at it
// and something else when it opens it. Whatever came in between is never
// read: the file is taken as one that cannot be opened.
struct SwapCase {
    const char *name;
    void (*swap)(); // what replaces the file at the open
    void (*verify)();
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

// Another regular file, of the library user's, naming another UUID or a level.
void otherFileOver() {
    const bool uuid = strcmp(g_swapPath, vt::kUuidFile) == 0;
    vt::WriteFile("Customer/other", uuid ? kThirdUuid : "debug_log_level=2\n");
    ASSERT_EQ(rename("Customer/other", g_swapPath), 0) << strerror(errno);
}
void fifoOverIt() { fifoOver(g_swapPath); }
void deviceLinkOver() {
    ASSERT_EQ(symlink("/dev/zero", "Customer/other"), 0) << strerror(errno);
    ASSERT_EQ(rename("Customer/other", g_swapPath), 0) << strerror(errno);
}

const SwapCase kSwapCases[] = {
    {"AnotherFile", otherFileOver, nullptr},
    {"AFifo", fifoOverIt, fifoUnread},
    {"ALinkToADevice", deviceLinkOver, nullptr},
};

// Each swap of either file: the UUID file (true), else the level file.
using SwappedFile = std::tuple<bool, SwapCase>;

class SwappedConfiguration : public ::testing::TestWithParam<SwappedFile> {};

TEST_P(SwappedConfiguration, IsTakenAsAFileThatCannotBeOpened) {
    const bool uuid = std::get<0>(GetParam());
    const SwapCase c = std::get<1>(GetParam());
    vt::Fresh([&] {
        // What the library looks at: the UUID of another trusted
        // application, or a line without the key.
        vt::WriteFile(vt::kUuidFile, uuid ? kOtherUuid : vt::kDefaultUuidLine);
        vt::WriteFile(vt::kLevelFile, "no level here\n");
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
        const TeePassInfo pass = vt::Pass(b, 1, kLength);
        openUp();
        asUser([&] {
            g_swapPath = uuid ? vt::kUuidFile : vt::kLevelFile;
            g_swap = c.swap;
            EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            EXPECT_EQ(g_swapsMade, 1) << "the library's open was not interposed";
            SvpTaSimState ta;
            svp_ta_sim_state(&ta);
            EXPECT_EQ(ta.log_level_count, 0u);
            const std::string transcript = vt::TakeTranscript();
            EXPECT_NE(transcript.find(" 79f0049a-4098-8642-ab92e65be0885f95 "), std::string::npos)
                << transcript;
            if (c.verify != nullptr) {
                c.verify();
            }
        });
        EXPECT_TEXT(vt::TakeStdout(), (uuid ? vt::UuidFileMissing() : "") + Banner());
        EXPECT_TEXT(vt::TakeStderr(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Race, SwappedConfiguration,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kSwapCases)),
                         [](const ::testing::TestParamInfo<SwappedFile> &i) {
                             return std::string(std::get<0>(i.param) ? "UuidFile" : "LevelFile") + "For" +
                                    std::get<1>(i.param).name;
                         });

// The profile file swapped between the library's look at the path and its
// open: only the swap can reach the open, and the checks after it refuse
// what came in, before anything is emptied or written. The one request
// goes on unprofiled.
struct ProfileSwapCase {
    const char *name;
    bool existing; // the library user's own file is there when it looks
    void (*swap)();
    void (*verify)();
};

void PrintTo(const ProfileSwapCase &c, std::ostream *os) { *os << c.name; }

// Another file of the library user's, with content of its own.
void keptOver() {
    vt::WriteFile("tmp/other.txt", kKeptContent);
    ASSERT_EQ(rename("tmp/other.txt", g_swapPath), 0) << strerror(errno);
}
void keptIntact() { EXPECT_TEXT(vt::ReadFile(vt::kProfileFile), kKeptContent); }
void linkToKept() { ASSERT_EQ(symlink("../kept.txt", g_swapPath), 0) << strerror(errno); }
void keptIntactBehindTheLink() {
    EXPECT_TEXT(vt::ReadFile(kKept), kKeptContent);
    struct stat st;
    ASSERT_EQ(lstat(vt::kProfileFile, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}
void fifoOverProfile() { fifoOver(g_swapPath); }

const ProfileSwapCase kProfileSwapCases[] = {
    {"FileForAFifo", true, fifoOverProfile, fifoUnread},
    {"FileForAnotherFile", true, keptOver, keptIntact},
    {"NothingForALink", false, linkToKept, keptIntactBehindTheLink},
};

class SwappedProfileFile : public ::testing::TestWithParam<ProfileSwapCase> {};

TEST_P(SwappedProfileFile, IsRefusedAfterTheOpen) {
    const ProfileSwapCase c = GetParam();
    vt::Fresh([&] {
        const TeePassInfo pass = configured("debug_log_level=2\n");
        openUp();
        vt::WriteFile(kKept, kKeptContent);
        giveToLibraryUser(kKept);
        if (c.existing) {
            vt::WriteFile(vt::kProfileFile, "");
            giveToLibraryUser(vt::kProfileFile);
        }
        asUser([&] {
            g_swapPath = vt::kProfileFile;
            g_swap = c.swap;
            EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
            EXPECT_EQ(g_swapsMade, 1) << "the library's open was not interposed";
            c.verify();
        });
        EXPECT_TEXT(vt::TakeStdout(), vt::LevelBanner(2) + Banner());
        EXPECT_TEXT(vt::TakeStderr(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Race, SwappedProfileFile, ::testing::ValuesIn(kProfileSwapCases), vt::CaseName());

// --- descriptors and interrupted reads ------------------------------------------

// Every descriptor the library opens on its files is closed on exec, so
// that a program the media process starts inherits none of them: the two
// configuration files, read and closed within the call, and the profile
// file, which stays open.
TEST(Descriptors, AreNotInheritedAcrossExec) {
    vt::Fresh([] {
        const TeePassInfo pass = configured("debug_log_level=2\n");
        g_openedCount = 0;
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        ASSERT_EQ(UnLockAVBuffer(), 0);
        std::map<std::string, int> closedOnExec;
        std::map<std::string, int> inherited;
        for (int i = 0; i < g_openedCount; ++i) {
            ++(g_opened[i].closeOnExec ? closedOnExec : inherited)[g_opened[i].path];
        }
        const std::map<std::string, int> each = {
            {vt::kUuidFile, 1}, {vt::kLevelFile, 1}, {vt::kProfileFile, 1}};
        EXPECT_EQ(closedOnExec, each) << "the library's open was not interposed, or opened other files";
        EXPECT_TRUE(inherited.empty()) << inherited.size() << " files opened without O_CLOEXEC, first "
                                       << (inherited.empty() ? "" : inherited.begin()->first);
    });
}

// A read interrupted by a signal (EINTR) is made again, not taken as the
// file's end: the line is read whole.
struct InterruptCase {
    const char *name;
    bool uuid; // the UUID file, else the level file
    int interrupts;
};

void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

const InterruptCase kInterruptCases[] = {
    {"UuidFileOnce", true, 1},
    {"UuidFileThrice", true, 3},
    {"LevelFileOnce", false, 1},
};

class InterruptedRead : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptedRead, IsMadeAgain) {
    const InterruptCase c = GetParam();
    vt::Fresh([&] {
        // Another trusted application, so that an empty line (the default
        // UUID) would show too.
        const TEEC_UUID other = {
            0x0badc0de, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0xde, 0xad, 0xbe, 0xef}};
        tee_sim_install_ta(&other);
        vt::WriteFile(vt::kUuidFile, "0badc0de-1111-2222-33334444deadbeef\n");
        vt::WriteFile(vt::kLevelFile, "debug_log_level=1\n");
        const vt::PhysBuffer &b = vt::MapBuffer(0x40000000u, kLength, 0);
        const TeePassInfo pass = vt::Pass(b, 1, kLength);
        g_interruptPath = c.uuid ? vt::kUuidFile : vt::kLevelFile;
        g_interruptsLeft = c.interrupts;
        EXPECT_EQ(DecryptAddCodecPattern(&pass), kLength);
        g_interruptPath = nullptr;
        g_interruptFd = -1;
        EXPECT_EQ(g_interruptsMade, c.interrupts) << "the library's read was not interposed";
        EXPECT_TEXT(vt::TakeStdout(), vt::LevelBanner(1) + Banner());
        const std::string transcript = vt::TakeTranscript();
        EXPECT_NE(transcript.find(" 0badc0de-1111-2222-33334444deadbeef "), std::string::npos) << transcript;
        SvpTaSimState ta;
        svp_ta_sim_state(&ta);
        EXPECT_EQ(ta.log_level_count, 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRead, ::testing::ValuesIn(kInterruptCases), vt::CaseName());

} // namespace
