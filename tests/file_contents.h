/* SPDX-License-Identifier: BSD-2-Clause */
// First lines a reader of 35 characters must not be fooled by: empty, zero
// bytes before, inside and after what is read, high bytes, lines far longer
// than what is read. Each list is read twice: by the test of its file's
// lines (what the library makes of the line) and by the file's hostile
// variant (the same as a file of another user's, with nothing written
// anywhere), beside the other kinds of file the hostile test plants.
#ifndef VARNOK_TESTS_FILE_CONTENTS_H
#define VARNOK_TESTS_FILE_CONTENTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vt {

inline constexpr size_t kLongLine = 1 << 20; // a first line of a mebibyte

// A UUID file's content; accepted: it names the default trusted
// application in its first 35 characters.
struct UuidContent {
    const char *name;
    std::string content;
    bool accepted;
};

inline const UuidContent kUuidContents[] = {
    {"EmptyFile", "", false},
    {"ZeroBytes", std::string(64, '\0'), false},
    {"ZeroBytesAfterThe35Read", "79f0049a-4098-8642-ab92e65be0885f95" + std::string("\0\0\0garbage\n", 11),
     true},
    {"HighBytes", std::string(64, '\xff'), false},
    {"LongLineStartingWell", "79f0049a-4098-8642-ab92e65be0885f95" + std::string(kLongLine, 'x') + "\n",
     true},
    {"LongLineWithoutNewline", std::string(kLongLine, 'x'), false},
};

// A level file's content; keyed: its first line holds the key, and then
// the level it sets.
struct LevelContent {
    const char *name;
    std::string content;
    bool keyed;
    int32_t level;
};

inline const LevelContent kLevelContents[] = {
    {"EmptyFile", "", false, 0},
    {"ZeroByteBeforeTheKey", std::string("\0debug_log_level=2\n", 19), false, 0},
    {"ZeroByteInsideTheKey", std::string("debug_log\0_level=2\n", 19), false, 0},
    {"HighBytes", std::string(64, '\xff'), false, 0},
    // The line ends at the zero byte.
    {"ZeroByteAfterTheValue", std::string("debug_log_level=2\0=7\n", 21), true, 2},
    // Only 35 characters are read: 19 digits of 2s after "=1" clamp.
    {"LongLineOfDigits", "debug_log_level=1" + std::string(kLongLine, '2'), true, INT32_MAX},
    {"LongLineOfBlanks", "debug_log_level=2" + std::string(kLongLine, ' ') + "\n", true, 2},
};

} // namespace vt

#endif
