// SPDX-License-Identifier: BSD-2-Clause
#include "varnok_files.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace varnok {

// Plain read(2) keeps the library free of stdio's heap buffers. Anything
// but a regular file is not even opened: opening a device can act on it (a
// watchdog starts counting, a serial line raises its modem lines). Links
// are followed: a read-only root links its configuration elsewhere. What is
// opened must be the very file that was looked at (same device and inode):
// whatever is swapped in between the two looks, a device, a FIFO or another
// file, is never read. O_NONBLOCK keeps such a swap from hanging the media
// process in the open itself.
int openRegularFile(const char *path, FirstLine *why) {
    struct stat seen;
    if (stat(path, &seen) != 0) {
        *why = FirstLine::Missing;
        return -1;
    }
    if (!S_ISREG(seen.st_mode)) {
        *why = FirstLine::NotRegular;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = FirstLine::Missing;
        return -1;
    }
    struct stat st;
    const bool same = fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
    if (!same || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = same ? FirstLine::NotRegular : FirstLine::Missing;
        return -1;
    }
    return fd;
}

FirstLine readFirstLine(const char *path, char (&line)[kLineSize]) {
    memset(line, 0, sizeof line);
    FirstLine why = FirstLine::Read;
    const int fd = openRegularFile(path, &why);
    if (fd < 0) {
        return why;
    }
    size_t got = 0;
    while (got < sizeof line - 1) {
        const ssize_t n = read(fd, line + got, sizeof line - 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const char *newline = static_cast<const char *>(memchr(line + got, '\n', static_cast<size_t>(n)));
        got += static_cast<size_t>(n);
        if (newline != nullptr) {
            const size_t keep = static_cast<size_t>(newline - line) + 1;
            memset(line + keep, 0, got - keep);
            break;
        }
    }
    close(fd);
    return FirstLine::Read;
}

int hexCharToInt(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool hexString2Uint(const char *s, int len, uint32_t *value) {
    assert(!(len & 0x1));
    uint32_t acc = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        const int hi = hexCharToInt(s[i]);
        const int lo = hexCharToInt(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        acc = (acc << 8) + static_cast<uint32_t>(hi * 16 + lo);
    }
    *value = acc;
    return true;
}

namespace {

// Reads one field; on failure names the first of its characters that is
// not a digit.
bool field(const char *line, size_t at, int len, uint32_t *value, size_t *fault) {
    if (hexString2Uint(line + at, len, value)) {
        return true;
    }
    if (fault != nullptr) {
        size_t i = at;
        while (hexCharToInt(line[i]) >= 0) {
            ++i;
        }
        *fault = i;
    }
    return false;
}

} // namespace

bool string2Uuid(const char *line, TEEC_UUID *uuid, size_t *fault) {
    uint32_t v = 0;
    if (!field(line, 0, 8, &v, fault)) {
        return false;
    }
    uuid->timeLow = v;
    if (!field(line, 9, 4, &v, fault)) {
        return false;
    }
    uuid->timeMid = static_cast<uint16_t>(v);
    if (!field(line, 14, 4, &v, fault)) {
        return false;
    }
    uuid->timeHiAndVersion = static_cast<uint16_t>(v);
    for (size_t i = 0; i < sizeof uuid->clockSeqAndNode; ++i) {
        if (!field(line, 19 + 2 * i, 2, &v, fault)) {
            return false;
        }
        uuid->clockSeqAndNode[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool hasLevelKey(const char *line) { return strncmp(line, "debug_log_level", 15) == 0; }

// The value follows the first run of '='; strtoll stops at the next '='
// (not a digit) or at the line's end. No '=' at all reads as no digits: 0.
// long long, so that the clamp below means the same where long is 32 bits.
int32_t parseLevel(const char *line) {
    const char *value = strchr(line, '=');
    if (value == nullptr) {
        return 0;
    }
    value += strspn(value, "=");
    const long long n = strtoll(value, nullptr, 10);
    if (n > INT32_MAX) {
        return INT32_MAX;
    }
    if (n < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(n);
}

ProfileRefusal checkProfileFile(const struct stat &st, uid_t owner) {
    if (!S_ISREG(st.st_mode)) {
        return ProfileRefusal::NotRegular;
    }
    if (st.st_nlink != 1) {
        return ProfileRefusal::Linked;
    }
    if (st.st_uid != owner) {
        return ProfileRefusal::NotOwned;
    }
    return ProfileRefusal::None;
}

const char *profileRefusalText(ProfileRefusal refusal) {
    switch (refusal) {
    case ProfileRefusal::None:
        return "accepted";
    case ProfileRefusal::NotRegular:
        return "not a regular file";
    case ProfileRefusal::Linked:
        return "has more than one link (a hard link to another file)";
    case ProfileRefusal::NotOwned:
        return "belongs to another user";
    }
    return "refused";
}

} // namespace varnok
