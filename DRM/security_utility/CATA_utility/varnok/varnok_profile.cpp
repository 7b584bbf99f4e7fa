// SPDX-License-Identifier: BSD-2-Clause
// varnok's profile output: the file a level-2 request reports into (its
// open, its checks, its end at unload and in a forked child) and the
// report of a request with its running statistics. The records come as
// an argument from the request that received them (varnok.cpp).

#include "varnok_profile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varnok_files.h"
#include "varnok_ta.h"

#ifndef VARNOK_PROFILE_FILE
#error "VARNOK_PROFILE_FILE must be set by the build"
#endif

namespace varnok {

namespace {

FILE *pFile;
uint32_t write_priotect;
// The profile stream's buffer, so that writing a report never allocates.
// It lives in the library's image: the stream is ended when the library is
// unloaded (endProfileOnUnload), before the buffer goes away, and never
// opened again after that.
char profile_buffer[4096];
uint8_t bIsUnloaded;
uint8_t bIsProfileInherited;

uint32_t average_count;
uint32_t average_sum;
uint32_t peak_count;
uint32_t peak_sum;
uint32_t max_peak;
uint32_t max_TA_peak;

constexpr uint32_t kOrdinaryMaxMs = 30;

// The file sits in a world-writable folder and the media process is often
// root: what is at the path is looked at first (lstat), and anything but a
// regular file of this user's with no other name (a hard link could be any
// file of the filesystem) is refused before it is opened, so that a FIFO or
// a device there is never opened. The open follows no symbolic link and
// never blocks, creates only where nothing was (O_EXCL), and must find the
// very file that was looked at: only a swap between the two can reach the
// open, and the checks after it still refuse it before anything is emptied
// or written. A new file is readable by others, writable by us only; an
// existing one that others may write (left by an earlier build under a
// permissive umask) is narrowed to that before it is used.
FILE *openProfileFile() {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat seen;
    const bool existed = lstat(VARNOK_PROFILE_FILE, &seen) == 0;
    if (existed) {
        if (varnok::checkProfileFile(seen, geteuid()) != varnok::ProfileRefusal::None) {
            return nullptr;
        }
    } else if (errno == ENOENT) {
        flags |= O_CREAT | O_EXCL;
    } else {
        return nullptr;
    }
    const int fd = open(VARNOK_PROFILE_FILE, flags, varnok::kProfileMode);
    if (fd < 0) {
        return nullptr;
    }
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    struct stat st;
    if (fstat(fd, &st) != 0 || varnok::checkProfileFile(st, geteuid()) != varnok::ProfileRefusal::None ||
        (existed && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) ||
        ((st.st_mode & kOthersWrite) != 0 && fchmod(fd, st.st_mode & 07777 & ~kOthersWrite) != 0) ||
        ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "w+");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(f, profile_buffer, _IOFBF, sizeof profile_buffer);
    return f;
}

} // namespace

// Ends the profile file, if one is open; standard error is never closed.
void closeProfileOutput() {
    if (pFile != nullptr && pFile != stderr) {
        fclose(pFile);
    }
    pFile = nullptr;
    write_priotect = 0;
}

namespace {

// A host that unloads the library (dlclose) before it exits would leave
// the stream pointing at a buffer that is gone: the exit-time flush would
// fail or write foreign bytes. The reports are written out first. The
// records block goes too, silently: its struct lies in the library's
// memory, and the session (left open, as always) must not keep a block
// that nothing can release any more. This is the library's only
// unload-time work. It also runs at exit, where a request may still come
// afterwards (from the destructor of a library we depend on, or from
// another thread): that request sends time_array, and the file is never
// opened again, as that would empty it of every report written before.
__attribute__((destructor)) void endProfileOnUnload() {
    closeProfileOutput();
    releaseRecordsBlock();
    bIsUnloaded = 1;
}

// A child made by fork() while the profile file is open inherits its
// stream with the reports that the parent has not written yet: the child's
// exit (or an unlock in it) would write them a second time, into the file
// the two share. The child drops the stream unwritten (__fpurge), and
// never opens the file again: that would empty it of the parent's reports.
// A child forked with no file open profiles as any process does. glibc has
// reset the stream's lock in the child by the time this runs.
void dropInheritedProfile() {
    if (pFile != nullptr && pFile != stderr) {
        __fpurge(pFile);
        fclose(pFile);
        bIsProfileInherited = 1;
    }
    pFile = nullptr;
    write_priotect = 0;
}

// Registered at load, so that it holds for a fork before the first
// report too; glibc drops the registration when the library is unloaded.
__attribute__((constructor)) void watchForks() { pthread_atfork(nullptr, nullptr, dropInheritedProfile); }

// Chooses the report stream by level; false skips this request's profiling.
bool selectProfileOutput(int32_t logLevel) {
    const uint32_t level = static_cast<uint32_t>(logLevel);
    if (level == 2) {
        if (write_priotect == 0) {
            if (bIsUnloaded != 0 || bIsProfileInherited != 0) {
                return false;
            }
            pFile = openProfileFile();
            if (pFile == nullptr) {
                return false;
            }
            write_priotect = 1;
        }
        return true;
    }
    if (write_priotect != 0) {
        closeProfileOutput(); // the level changed on a retried configuration
    }
    pFile = stderr;
    if (level != 1) {
        printf("we don't support this log level %d", logLevel);
    }
    return true;
}

// A report is formatted on the stack and handed to the stream at once:
// standard error is unbuffered, and a call per line or record would cost a
// system call each. Room for the longest report: a first line of at most
// 194 characters, a second of at most 90 and 20 records of at most 57.
struct Report {
    char text[1536];
    size_t used;
};

// Counts what snprintf wrote at the end of the report, cut to its room.
void advance(Report *report, int written) {
    const size_t room = sizeof report->text - report->used;
    if (written > 0) {
        report->used += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
    }
}

} // namespace

__attribute__((noinline)) void profileRequest(int32_t logLevel, const ProfileRecord *records, uint32_t length,
                                              size_t recordBytes, uint32_t start, uint32_t end) {
    if (!selectProfileOutput(logLevel)) {
        return;
    }
    size_t count = recordBytes / TA_PROFILE_RECORD_SIZE;
    if (count > TA_PROFILE_RECORD_MAX) {
        count = TA_PROFILE_RECORD_MAX;
    }
    uint32_t d = end - start; // unsigned: a clock set back gives a peak
    if (d == 0) {
        d = 1;
    }
    const uint32_t span = count != 0 ? records[count - 1].time_ms - records[0].time_ms : 0;

    if (d <= kOrdinaryMaxMs) {
        ++average_count;
        average_sum += d;
    } else {
        ++peak_count;
        peak_sum += d;
    }
    if (d > max_peak) {
        max_peak = d;
        max_TA_peak = span;
    }
    if (average_count == 0 || peak_count == 0) {
        return;
    }
    // The two counts may wrap to a sum of 0 after 2^32 requests.
    const uint32_t total_count = average_count + peak_count;
    const uint32_t total_avg = total_count != 0 ? (average_sum + peak_sum) / total_count : 0;

    Report report;
    report.used = 0;
    advance(&report, snprintf(report.text, sizeof report.text,
                              "  ===== [CA][%u] length(%u) through(%u)/ms peak_count(%u) max_peak(%u) "
                              "max_TA_peak(%u) peak_avg(%u) avg(%u) total_avg(%u)\n",
                              d, length, length / d, peak_count, max_peak, max_TA_peak, peak_sum / peak_count,
                              average_sum / average_count, total_avg));
    advance(&report, snprintf(report.text + report.used, sizeof report.text - report.used,
                              "  ===== [TA][%u]  CA-TA [%u] prevInvoke %u afterInvoke %u\n", span, d - span,
                              start, end));
    uint32_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = records[i].time_ms;
        advance(&report, snprintf(report.text + report.used, sizeof report.text - report.used,
                                  "[%.32s:%u(%u)]", records[i].name, t - previous, t));
        previous = t;
    }
    report.text[report.used++] = '\n'; // room is kept for it
    fwrite(report.text, 1, report.used, pFile);
}

} // namespace varnok
