// SPDX-License-Identifier: BSD-2-Clause
// The check of tee-supplicant.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doctor_internal.h"
#include "varnok_files.h"

namespace doctor {

// --- 2. tee-supplicant ----------------------------------------------------

struct Installed {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// What the processes show of tee-supplicant.
struct Seen {
    long pid = 0;        // the lowest that runs the installed program
    std::string program; // which one
    long named = 0;      // the lowest named tee-supplicant that does not
    std::string runs;    // what that one runs (as read), or why that is unknown
    std::string node;    // the supplicant node it holds open, or ""
    bool unchecked = false;
    bool deleted = false; // its program was replaced since it started
    bool known = false;   // runs is a program
};

namespace {

std::string installedText(const std::vector<Installed> &installed) {
    std::string text;
    for (const Installed &i : installed) {
        text += (text.empty() ? "" : " or ") + i.path;
    }
    return text;
}

// The supplicant's node a process holds open (/dev/teepriv<N>), or "".
std::string heldNode(const std::string &dir) {
    DIR *fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) {
        return "";
    }
    std::string node;
    while (const struct dirent *e = readdir(fds)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (strncmp(target, "/dev/teepriv", 12) == 0) {
                node = target;
                break;
            }
        }
    }
    closedir(fds);
    return node;
}

// One process, /proc/<pid> in dir.
void lookAt(long pid, const std::string &dir, const std::vector<Installed> &installed, Seen *seen) {
    const std::string exe = dir + "/exe";
    struct stat st;
    const bool known = stat(exe.c_str(), &st) == 0;
    const int err = errno;
    if (known) {
        const auto i = std::find_if(installed.begin(), installed.end(), [&st](const Installed &x) {
            return x.dev == st.st_dev && x.ino == st.st_ino;
        });
        if (i != installed.end()) {
            if (seen->pid == 0 || pid < seen->pid) {
                seen->pid = pid;
                seen->program = i->path;
            }
            return;
        }
    }
    char line[varnok::kLineSize];
    if (varnok::readFirstLine((dir + "/comm").c_str(), line) != varnok::FirstLine::Read ||
        strcmp(line, "tee-supplicant\n") != 0 || (seen->named != 0 && seen->named < pid)) {
        return;
    }
    seen->named = pid;
    char target[PATH_MAX];
    const ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    const std::string program = target;
    static const std::string kDeleted = " (deleted)";
    seen->deleted = program.size() > kDeleted.size() &&
                    program.compare(program.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
    seen->unchecked = !known && (err == EACCES || err == EPERM);
    seen->known = n > 0;
    seen->runs = seen->unchecked || n <= 0 ? (known ? "another program" : strerror(err)) : program;
    seen->node = heldNode(dir);
}

} // namespace

// A process named tee-supplicant that runs no installed program: reported
// when it is one after all (another build that holds the supplicant's node,
// one replaced under it, one this user may not look at); false otherwise.
bool Doctor::otherSupplicant(const Seen &seen, const std::vector<Installed> &installed,
                             const std::string &folders) {
    const std::string installedIn = installed.empty() ? "none is installed in " + folders
                                                      : "not the installed " + installedText(installed);
    if (seen.named != 0 && seen.deleted) {
        supplicantPid_ = seen.named;
        report_.line(
            Status::Warn, "supplicant",
            format("running an older build: pid %ld runs %s, a program replaced since it started", seen.named,
                   outside(seen.runs).c_str()),
            "restart tee-supplicant (systemctl restart tee-supplicant, or its init script) so that it "
            "runs the installed build");
        return true;
    }
    if (seen.named != 0 && seen.known && !seen.node.empty()) {
        // Another build, but one that serves the supplicant's node.
        supplicantPid_ = seen.named;
        report_.line(Status::Ok, "supplicant",
                     format("running (pid %ld, from %s, %s; it holds %s open)", seen.named,
                            outside(seen.runs).c_str(), installedIn.c_str(), outside(seen.node).c_str()));
        return true;
    }
    if (seen.named != 0 && seen.unchecked) {
        supplicantPid_ = seen.named;
        report_.line(
            Status::Warn, "supplicant",
            format("cannot be checked as this user: pid %ld is named tee-supplicant, but its program "
                   "cannot be looked at (%s)",
                   seen.named, seen.runs.c_str()),
            format("run the doctor as root, which may look at pid %ld's program", seen.named));
        return true;
    }
    return false;
}

// A process's name is anyone's to choose: the supplicant is the process
// whose program is the installed tee-supplicant, the same file (device and
// inode) as one in the usual folders.
void Doctor::checkSupplicant() {
    if (offline()) {
        report_.line(Status::Skip, "supplicant", "not checked offline (--root): it is a running process");
        return;
    }
    std::vector<Installed> installed;
    std::string folders;
    for (const std::string &folder : split(setup_.supplicantFolders, ':')) {
        folders += (folders.empty() ? "" : ", ") + folder;
        const std::string path = folder + "/tee-supplicant";
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            installed.push_back({path, st.st_dev, st.st_ino});
        }
    }
    DIR *proc = opendir(setup_.procFolder);
    if (proc == nullptr) {
        report_.line(
            Status::Warn, "supplicant",
            format("cannot read %s (%s): whether it runs is unknown", setup_.procFolder, strerror(errno)),
            format("mount %s (mount -t proc proc %s) and run the doctor again", setup_.procFolder,
                   setup_.procFolder));
        return;
    }
    Seen seen;
    while (const struct dirent *e = readdir(proc)) {
        if (e->d_name[0] != '\0' && strspn(e->d_name, "0123456789") == strlen(e->d_name)) {
            lookAt(strtol(e->d_name, nullptr, 10), std::string(setup_.procFolder) + "/" + e->d_name,
                   installed, &seen);
        }
    }
    closedir(proc);
    supplicantPid_ = seen.pid;
    if (seen.pid != 0) {
        report_.line(Status::Ok, "supplicant",
                     format("running (pid %ld, %s)", seen.pid, seen.program.c_str()));
        return;
    }
    if (otherSupplicant(seen, installed, folders)) {
        return;
    }
    std::string impostor;
    if (seen.named != 0 && installed.empty()) {
        impostor = format("pid %ld is named tee-supplicant but no tee-supplicant is installed in %s; ",
                          seen.named, folders.c_str());
    } else if (seen.named != 0) {
        const std::string runs = seen.known
                                     ? "runs " + outside(seen.runs) + ", not " + installedText(installed)
                                     : "its program cannot be checked (" + seen.runs + ")";
        impostor = format("pid %ld is named tee-supplicant but %s; ", seen.named, runs.c_str());
    }
    if (setup_.standIn) {
        report_.line(Status::Skip, "supplicant",
                     "not running, as expected: " + impostor +
                         "this build's client is the host stand-in, which needs none");
        return;
    }
    std::string remedy = "start tee-supplicant (systemctl start tee-supplicant, or its init script)";
    if (installed.empty()) {
        remedy = "install tee-supplicant (Debian: the tee-supplicant package) and start it";
    }
    report_.line(Status::Warn, "supplicant",
                 "not running: " + impostor +
                     "only a trusted application built into the secure OS can be opened; one installed as a "
                     ".ta file needs it",
                 remedy);
}

} // namespace doctor
