/* SPDX-License-Identifier: BSD-2-Clause */
// What libvarnok reads from and writes to files: the first line of a
// configuration file, the UUID and level lines, and the rules a profile
// file must pass. Internal: built into the library and into varnok-doctor,
// so that the tool decides exactly as the library does. Nothing here is
// exported from libvarnok.
#ifndef VARNOK_FILES_H
#define VARNOK_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif
#include "tee_client_api.h"
#ifdef __cplusplus
}
#endif

namespace varnok {

constexpr size_t kLineSize = 36; // 35 characters and the terminator

enum class FirstLine {
    Missing,    // could not be opened (or was replaced while it was opened)
    NotRegular, // a folder, FIFO, device...: never opened, the line left empty
    Read,
};

// At most 35 characters of the first line, its newline included, into a
// zero-filled buffer, as a 36-byte line read would give. Never blocks: only
// a regular file is read, and only the one that was looked at. The library
// treats anything but Read as a file that cannot be opened.
FirstLine readFirstLine(const char *path, char (&line)[kLineSize]);
// The rule readFirstLine reads by, for whoever reads such a file further:
// a descriptor of the regular file looked at (the caller closes it), or -1
// with *why Missing or NotRegular.
int openRegularFile(const char *path, FirstLine *why);

int hexCharToInt(char c);
// Failure is reported apart from the value, so that every 32-bit value,
// 0xffffffff included, can be read.
bool hexString2Uint(const char *s, int len, uint32_t *value);

// The UUID file's first line: 8 digits, any character, 4, any, 4, any,
// then 16 digits of clockSeqAndNode with no separator. On failure *fault
// (if given) is the position of the first character that is not a digit.
bool string2Uuid(const char *line, TEEC_UUID *uuid, size_t *fault = nullptr);

// The level file's first line sets a level when it starts with the key.
bool hasLevelKey(const char *line);
int32_t parseLevel(const char *line);

enum class ProfileRefusal {
    None,
    NotRegular, // a folder, FIFO, device...
    Linked,     // a hard link: another name could be any file of the filesystem
    NotOwned,   // planted by another user, who could read and rewrite it
};
// The mode a new profile file gets; the umask may take more away.
constexpr mode_t kProfileMode = 0644;
// What an opened profile file must be before anything is written to it.
ProfileRefusal checkProfileFile(const struct stat &st, uid_t owner);
const char *profileRefusalText(ProfileRefusal refusal);

} // namespace varnok

#endif
