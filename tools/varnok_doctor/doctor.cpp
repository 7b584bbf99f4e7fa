// SPDX-License-Identifier: BSD-2-Clause
// varnok-doctor's command line and its built-in setup.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "doctor.h"
#include "doctor_internal.h"

#if !defined(VARNOK_DOCTOR_UUID_FILE) || !defined(VARNOK_DOCTOR_LEVEL_FILE) ||                               \
    !defined(VARNOK_DOCTOR_PROFILE_FILE) || !defined(VARNOK_DOCTOR_CONTEXT_NAME) ||                          \
    !defined(VARNOK_DOCTOR_TA_FOLDERS)
#error "the build gives the library's files, context name and trusted-application folders"
#endif

namespace doctor {
namespace {

// --- the command line -----------------------------------------------------

const char kUsage[] =
    "usage: varnok-doctor [--root DIR] [--user NAME] [--timeout S] [--json] [--unlock] [--help]\n";

void help(const Setup &setup, FILE *out) {
    fputs(kUsage, out);
    fprintf(out,
            "\n"
            "Checks, in order, what libvarnok needs to open its secure session: the TEE driver,\n"
            "the access to its client node, tee-supplicant, the UUID file, the trusted\n"
            "application's file, the context, the session, and the debug level file. One line\n"
            "each: status (ok, warn, FAIL, skip), check, what was found; under each FAIL and\n"
            "warn a remedy line; then a summary. Nothing is written; the only TEE calls are the\n"
            "library's own context and session, closed again, made in a child process that is\n"
            "ended when the deadline passes.\n"
            "\n"
            "  --root DIR     check an unpacked root file system offline: files, device nodes\n"
            "                 and folders under DIR, links resolved inside it; tee-supplicant,\n"
            "                 the context and the session are not checked\n"
            "  --user NAME    check NAME's access to the TEE client node (default: this user;\n"
            "                 under --root, the tree's passwd and group files, without ACLs)\n"
            "  --timeout S    seconds each call of the context, session and unlock checks\n"
            "                 may take (default 5, from 0.001 to 3600): an open that blocks\n"
            "                 without tee-supplicant is then a FAIL\n"
            "  --json         one JSON object per line for each check, then the summary\n"
            "  --unlock       also send command 254 on the opened session, as the media stack\n"
            "                 does at the end of a stream\n"
            "  --help         this text\n"
            "\n"
            "Built for: UUID file %s, level file %s,\n"
            "profile file %s, context name %s,\n"
            "trusted applications in %s.\n"
            "Exit status: 0 nothing failed, 1 something failed, 2 bad usage.\n",
            setup.uuidFile, setup.levelFile, setup.profileFile, nameText(setup.contextName).c_str(),
            setup.taFolders);
}

// Returns 2 so that run can pass it straight on as the exit status. The parsing helpers drop that
// value and signal the error with nullptr or false, which run turns into 2 itself.
int usageError(const char *what, const char *arg) {
    fprintf(stderr, "varnok-doctor: %s%s\n%s(--help tells more)\n", what, arg, kUsage);
    return 2;
}

// The folder --root names; nullptr after a usage error has been printed.
const char *rootFolder(const char *dir, const Options &options) {
    // nullptr means --root came last with nothing after it; an empty string comes from "--root="
    // or an empty argument.
    if (dir == nullptr || *dir == '\0') {
        usageError("--root needs a folder", "");
        return nullptr;
    }
    // Works because setValue stores the first folder before the next argument is parsed. The same
    // folder named twice is refused too.
    if (options.root != nullptr) {
        usageError("--root given twice: ", dir);
        return nullptr;
    }
    struct stat st;
    // stat follows links, so a link to a folder is accepted.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        usageError("--root: not a folder: ", dir);
        return nullptr;
    }
    return dir;
}

// False after a usage error has been printed.
// Whether arg is the option name that takes a value, as "--name VALUE" or
// "--name=VALUE"; *value is then the value, or nullptr when none follows.
bool takes(const char *name, int argc, char **argv, int *i, const char **value) {
    // Taken before *i can move, so it stays the option's own argument.
    const char *arg = argv[*i];
    const size_t n = strlen(name);
    // The character after the name must end the argument or be '='. "--rootdir" matches the first
    // 6 characters of "--root" but has 'd' at index 6, so it is refused. In "--root=/t" the value
    // starts at index 7. The next argument is consumed as the value even when it looks like an
    // option: "--user --json" names a user "--json".
    if (strncmp(arg, name, n) != 0 || (arg[n] != '\0' && arg[n] != '=')) {
        return false;
    }
    *value = arg[n] == '=' ? arg + n + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
    return true;
}

// False after a usage error has been printed.
bool setValue(const char *name, const char *value, Options *options) {
    if (strcmp(name, "--root") == 0) {
        options->root = rootFolder(value, *options);
        return options->root != nullptr;
    }
    if (value == nullptr) {
        value = "";
    }
    if (strcmp(name, "--user") == 0) {
        if (*value == '\0') {
            usageError("--user needs a user name", "");
            return false;
        }
        options->user = value;
        return true;
    }
    char *end = nullptr;
    const double seconds = strtod(value, &end);
    // Below a millisecond no child could answer at all.
    if (*value == '\0' || *end != '\0' || !(seconds >= 0.001 && seconds <= 3600)) {
        usageError("--timeout needs seconds, from 0.001 to 3600: ", value);
        return false;
    }
    options->timeout = seconds;
    return true;
}

// False after a usage error has been printed.
bool parse(int argc, char **argv, Options *options) {
    static const char *const kWithValue[] = {"--root", "--user", "--timeout"};
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = nullptr;
        // takes moves i only on a match, and find_if stops at the first match, so one argument
        // consumes at most one value.
        const char *const *option =
            std::find_if(std::begin(kWithValue), std::end(kWithValue),
                         [&](const char *name) { return takes(name, argc, argv, &i, &value); });
        if (option != std::end(kWithValue)) {
            if (!setValue(*option, value, options)) {
                return false;
            }
        } else if (strcmp(arg, "--json") == 0) {
            options->json = true;
        } else if (strcmp(arg, "--unlock") == 0) {
            options->unlock = true;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            options->help = true;
        } else {
            // The flags above are compared whole, so "--json=1" lands here as an unknown option.
            // An empty argument counts as unexpected.
            usageError(arg[0] == '-' ? "unknown option " : "unexpected argument ", arg);
            return false;
        }
    }
    return true;
}

} // namespace

Setup builtInSetup() {
    static const char contextName[] = VARNOK_DOCTOR_CONTEXT_NAME;
    Setup s{};
    s.uuidFile = VARNOK_DOCTOR_UUID_FILE;
    s.levelFile = VARNOK_DOCTOR_LEVEL_FILE;
    s.profileFile = VARNOK_DOCTOR_PROFILE_FILE;
    s.contextName = sizeof contextName > 1 ? contextName : nullptr;
    s.taFolders = VARNOK_DOCTOR_TA_FOLDERS;
    s.devFolder = "/dev";
    s.procFolder = "/proc";
    s.standIn = VARNOK_DOCTOR_STAND_IN != 0;
    s.etcFolder = "/etc";
    s.teeChildEnd = nullptr;
    s.timeBits = static_cast<int>(sizeof(time_t) * 8);
    s.teeChildStart = nullptr;
    s.supplicantFolders = "/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin:/vendor/bin";
    return s;
}

namespace {

// What was printed must have reached out: a report that could not be
// written (a full disk, a closed standard output) is no success.
int written(FILE *out, int status) {
    errno = 0;
    if (fflush(out) == 0 && ferror(out) == 0) {
        return status;
    }
    const int err = errno != 0 ? errno : EIO;
    fprintf(stderr, "varnok-doctor: the report could not be written: %s\n", strerror(err));
    return 1;
}

} // namespace

int run(const Setup &setup, int argc, char **argv, FILE *out) {
    Options options;
    if (!parse(argc, argv, &options)) {
        return 2;
    }
    if (options.help) {
        help(setup, out);
        return written(out, 0);
    }
    if (options.unlock && options.root != nullptr) {
        return usageError("--unlock needs the device's TEE: it cannot go with --root", "");
    }
    // Files in the tree are reached through descriptors of the folders met
    // on the way (/proc/self/fd), never by a path the host would resolve.
    int rootFd = -1;
    if (options.root != nullptr) {
        rootFd = open(options.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (rootFd < 0 || stat(format("/proc/self/fd/%d", rootFd).c_str(), &st) != 0) {
            const std::string why = strerror(errno);
            if (rootFd >= 0) {
                close(rootFd);
            }
            return usageError("--root needs /proc/self/fd to look into the tree: ", why.c_str());
        }
    }
    int status = 0;
    {
        Report report(out, options.json);
        Doctor doctor(setup, options, report, rootFd);
        doctor.run();
        status = report.finish();
    }
    if (rootFd >= 0) {
        close(rootFd);
    }
    return written(out, status);
}

} // namespace doctor

// The temporary Setup lives until run returns, which covers the references held to it.
int doctorRun(int argc, char **argv, FILE *out) {
    return doctor::run(doctor::builtInSetup(), argc, argv, out);
}
