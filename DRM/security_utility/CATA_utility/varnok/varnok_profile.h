/* SPDX-License-Identifier: BSD-2-Clause */
// libvarnok's profile output (varnok_profile.cpp), as the request path in
// varnok.cpp calls it. Internal: built into each copy of the library,
// neither installed nor exported from it.
#ifndef VARNOK_PROFILE_H
#define VARNOK_PROFILE_H

#include <stddef.h>
#include <stdint.h>

#include "varnok_ta.h"

namespace varnok {

// Ends the profile file, if one is open; standard error is never closed.
void closeProfileOutput();

// The report of a successful command 258 at the debug level logLevel (2:
// into the profile file; any other: to standard error): length is the
// request's, records holds what the trusted application wrote, recordBytes
// its reported size; start and end are the samples around the call, in
// wall-clock milliseconds. The records stay the caller's (its block or
// time_array): only read, and only during the call.
void profileRequest(int32_t logLevel, const ProfileRecord *records, uint32_t length, size_t recordBytes,
                    uint32_t start, uint32_t end);

// The session's (varnok.cpp): the unload ends the records block after the
// profile file.
void releaseRecordsBlock();

} // namespace varnok

#endif
