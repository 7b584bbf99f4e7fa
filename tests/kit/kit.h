/* SPDX-License-Identifier: BSD-2-Clause */
// The test kit's plain part, without GoogleTest: what the suites, the fuzz
// targets and their replays, and the benchmarks all need to run the copy of
// the library whose files lie relative to the working folder. A scratch
// folder with the files' two folders, files written and read whole, a
// captured console read piece by piece, open descriptors counted, two texts
// compared down to their first difference, and a child's exit that keeps
// its coverage counters.
#ifndef VARNOK_TESTS_KIT_H
#define VARNOK_TESTS_KIT_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace vt {

// The files of the case-files copy of the library, relative to the case folder.
inline constexpr const char *kUuidFile = VARNOK_TEST_UUID_FILE;
inline constexpr const char *kLevelFile = VARNOK_TEST_LEVEL_FILE;
inline constexpr const char *kProfileFile = VARNOK_TEST_PROFILE_FILE;
// A UUID file naming the default trusted application.
inline constexpr const char *kDefaultUuidLine = "79f0049a-4098-8642-ab92e65be0885f95\n";

// The folder for scratch folders: the environment variable when it is set,
// else $TMPDIR, else /tmp.
std::string ScratchBase(const char *variable);

// A new folder base/<prefix>XXXXXX holding the folders of the three files;
// "" when it cannot be made.
std::string NewCaseFolder(const std::string &base, const char *prefix);
void RemoveTree(const std::string &dir);

bool PutFile(const char *path, const void *data, size_t size);
std::string GetFile(const char *path);

// Sends descriptor fd (1 or 2) to a new file at path, readable back.
bool CaptureInto(int fd, const char *path);
// What was written to fd since *at, into *text (its room is reused), and
// *at moved past it.
void TakeWritten(int fd, off_t *at, std::string *text);
// Empties a captured stream, so that a long run does not grow its file.
bool RewindCapture(int fd);

// Entries of /proc/self/fd, counted without a heap allocation.
int OpenDescriptors();

// "" when the texts are equal; else where they first differ, in words:
// the line and column, both lines with their bytes made visible, and the
// two lengths.
std::string FirstDifference(const std::string &got, const std::string &want);
// A text with its control bytes written as escapes, for one-line display.
std::string Visible(const std::string &text);

// Ends a forked child at once (no exit handlers, no flushing of inherited
// streams), its coverage counters written first in a coverage build.
[[noreturn]] void ExitChild(int status);

} // namespace vt

#endif
