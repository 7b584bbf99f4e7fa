// SPDX-License-Identifier: BSD-2-Clause
#include "kit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#ifdef VARNOK_COVERAGE
// libgcov's: writes the counters of every instrumented object loaded.
extern "C" void __gcov_dump(void); // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

namespace vt {
namespace {

// The folder part of one of the library's relative files.
std::string folderOf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(path, static_cast<size_t>(slash - path));
}

// Removes the entry name of the folder at, and what it holds. Only real
// folders of the tree are made accessible (cases leave unreadable ones
// behind); a link is removed as a link, never followed, so nothing outside
// the tree has its mode changed or its entries removed, whatever a case
// planted.
void removeAt(int at, const char *name) {
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(at, name, 0);
        return;
    }
    fchmodat(at, name, 0700, 0); // a folder, just seen without following
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR *d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
        } else {
            while (const struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                    removeAt(dirfd(d), e->d_name);
                }
            }
            closedir(d);
        }
    }
    unlinkat(at, name, AT_REMOVEDIR);
}

} // namespace

std::string ScratchBase(const char *variable) {
    for (const char *name : {variable, "TMPDIR"}) {
        const char *value = name != nullptr ? getenv(name) : nullptr;
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "/tmp";
}

std::string NewCaseFolder(const std::string &base, const char *prefix) {
    mkdir(base.c_str(), 0700);
    std::string dir = base + "/" + prefix + "XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        return "";
    }
    for (const char *file : {kUuidFile, kLevelFile, kProfileFile}) {
        const std::string folder = dir + "/" + folderOf(file);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            RemoveTree(dir);
            return "";
        }
    }
    return dir;
}

void RemoveTree(const std::string &dir) { removeAt(AT_FDCWD, dir.c_str()); }

bool PutFile(const char *path, const void *data, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) {
            close(fd);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

std::string GetFile(const char *path) {
    std::string s;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return s;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

bool CaptureInto(int fd, const char *path) {
    const int file = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
        return false;
    }
    const bool ok = dup2(file, fd) == fd;
    close(file);
    return ok;
}

void TakeWritten(int fd, off_t *at, std::string *text) {
    fflush(fd == 2 ? stderr : stdout);
    text->clear();
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, *at)) > 0) {
        text->append(buf, static_cast<size_t>(n));
        *at += n;
    }
}

bool RewindCapture(int fd) {
    fflush(fd == 2 ? stderr : stdout);
    return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0;
}

int OpenDescriptors() {
    const int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int n = 0;
    alignas(8) char buf[4096];
    long got;
    while ((got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < got;) {
            unsigned short reclen;
            memcpy(&reclen, buf + at + 16, sizeof reclen); // d_ino, d_off, d_reclen, d_type, d_name
            n += buf[at + 19] != '.' ? 1 : 0;
            at += reclen;
        }
    }
    close(fd);
    return n - 1; // not the one just opened to count them
}

std::string Visible(const std::string &text) {
    std::string s;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\\') {
            s += "\\\\";
        } else if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", b);
            s += hex;
        } else {
            s += c;
        }
    }
    return s;
}

std::string FirstDifference(const std::string &got, const std::string &want) {
    if (got == want) {
        return "";
    }
    const size_t at = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<long>(std::min(got.size(), want.size())),
                      want.begin())
            .first -
        got.begin());
    const size_t lineStart = at == 0 ? 0 : got.rfind('\n', at - 1) + 1; // npos + 1 is 0
    const size_t line =
        static_cast<size_t>(std::count(got.begin(), got.begin() + static_cast<long>(at), '\n'));
    const auto lineOf = [lineStart](const std::string &s) {
        const size_t end = s.find('\n', lineStart);
        return lineStart >= s.size()
                   ? std::string("(the end)")
                   : "\"" +
                         Visible(s.substr(lineStart, end == std::string::npos ? std::string::npos
                                                                              : end - lineStart + 1)) +
                         "\"";
    };
    return "first difference at byte " + std::to_string(at) + ", line " + std::to_string(line + 1) +
           ", column " + std::to_string(at - lineStart + 1) + "\n  got:      " + lineOf(got) +
           "\n  expected: " + lineOf(want) + "\n  (" + std::to_string(got.size()) + " bytes got, " +
           std::to_string(want.size()) + " expected)";
}

#ifdef VARNOK_COVERAGE
namespace {
// The user the counter files belong to: a child that has become another
// (the hostile-file cases run the library as "nobody") could not write
// them, and would say so on its standard error, which the cases check.
const uid_t g_countersUser = geteuid();
} // namespace
#endif

void ExitChild(int status) {
#ifdef VARNOK_COVERAGE
    if (geteuid() == g_countersUser) {
        __gcov_dump();
    }
#endif
    _exit(status);
}

} // namespace vt
