// SPDX-License-Identifier: BSD-2-Clause
// The names of the TEE client's answers and the likely cause of each.
#include "doctor_internal.h"

namespace doctor {
namespace {

// --- names and causes -----------------------------------------------------

struct Named {
    uint32_t value;
    const char *name;
};

// Over the client header's own constants, so that a board's header decides
// the numbers. The last two are not in every first-generation header.
const Named kResults[] = {
    {TEEC_SUCCESS, "TEEC_SUCCESS"},
    {TEEC_ERROR_GENERIC, "TEEC_ERROR_GENERIC"},
    {TEEC_ERROR_ACCESS_DENIED, "TEEC_ERROR_ACCESS_DENIED"},
    {TEEC_ERROR_CANCEL, "TEEC_ERROR_CANCEL"},
    {TEEC_ERROR_ACCESS_CONFLICT, "TEEC_ERROR_ACCESS_CONFLICT"},
    {TEEC_ERROR_EXCESS_DATA, "TEEC_ERROR_EXCESS_DATA"},
    {TEEC_ERROR_BAD_FORMAT, "TEEC_ERROR_BAD_FORMAT"},
    {TEEC_ERROR_BAD_PARAMETERS, "TEEC_ERROR_BAD_PARAMETERS"},
    {TEEC_ERROR_BAD_STATE, "TEEC_ERROR_BAD_STATE"},
    {TEEC_ERROR_ITEM_NOT_FOUND, "TEEC_ERROR_ITEM_NOT_FOUND"},
    {TEEC_ERROR_NOT_IMPLEMENTED, "TEEC_ERROR_NOT_IMPLEMENTED"},
    {TEEC_ERROR_NOT_SUPPORTED, "TEEC_ERROR_NOT_SUPPORTED"},
    {TEEC_ERROR_NO_DATA, "TEEC_ERROR_NO_DATA"},
    {TEEC_ERROR_OUT_OF_MEMORY, "TEEC_ERROR_OUT_OF_MEMORY"},
    {TEEC_ERROR_BUSY, "TEEC_ERROR_BUSY"},
    {TEEC_ERROR_COMMUNICATION, "TEEC_ERROR_COMMUNICATION"},
    {TEEC_ERROR_SECURITY, "TEEC_ERROR_SECURITY"},
    {TEEC_ERROR_SHORT_BUFFER, "TEEC_ERROR_SHORT_BUFFER"},
#ifdef TEEC_ERROR_EXTERNAL_CANCEL
    {TEEC_ERROR_EXTERNAL_CANCEL, "TEEC_ERROR_EXTERNAL_CANCEL"},
#endif
#ifdef TEEC_ERROR_TARGET_DEAD
    {TEEC_ERROR_TARGET_DEAD, "TEEC_ERROR_TARGET_DEAD"},
#endif
};

const Named kOrigins[] = {
    {TEEC_ORIGIN_API, "TEEC_ORIGIN_API"},
    {TEEC_ORIGIN_COMMS, "TEEC_ORIGIN_COMMS"},
    {TEEC_ORIGIN_TEE, "TEEC_ORIGIN_TEE"},
    {TEEC_ORIGIN_TRUSTED_APP, "TEEC_ORIGIN_TRUSTED_APP"},
};

template <size_t N> const char *nameOf(const Named (&table)[N], uint32_t value) {
    for (const Named &n : table) {
        if (n.value == value) {
            return n.name;
        }
    }
    return nullptr;
}

struct Cause {
    Call call;
    TEEC_Result result;
    uint32_t origin;
    const char *text;
};

// The likely cause of each known answer. An entry for one origin comes
// before the entry for any origin of the same result.
const Cause kCauses[] = {
    {Call::Init, TEEC_ERROR_ITEM_NOT_FOUND, kAnyOrigin,
     "no TEE device could be opened: the driver is not loaded, its node is not accessible to this user, or "
     "the client does not know the name"},
    {Call::Init, TEEC_ERROR_ACCESS_DENIED, kAnyOrigin,
     "the TEE device node is not accessible to this user (its owner, group or mode)"},
    {Call::Init, TEEC_ERROR_COMMUNICATION, kAnyOrigin, "the client cannot talk to the TEE driver"},
    {Call::Init, TEEC_ERROR_BUSY, kAnyOrigin, "the TEE device is held by another process"},
    {Call::Init, TEEC_ERROR_OUT_OF_MEMORY, kAnyOrigin, "the client or the driver is out of memory"},
    {Call::Init, TEEC_ERROR_BAD_PARAMETERS, kAnyOrigin,
     "the client refused the arguments: its header and library do not match"},
    {Call::Init, TEEC_ERROR_GENERIC, kAnyOrigin, "the client failed without saying why: see the kernel log"},

    {Call::Open, TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE,
     "the trusted application is not installed (no .ta file and not built into the secure OS) or its UUID "
     "differs from the one opened"},
    {Call::Open, TEEC_ERROR_ITEM_NOT_FOUND, kAnyOrigin,
     "the trusted application or the TEE was not found: check the UUID and the driver"},
    {Call::Open, TEEC_ERROR_COMMUNICATION, kAnyOrigin,
     "the driver or tee-supplicant: the request did not reach the secure OS, or the supplicant could not "
     "hand over the trusted application"},
#ifdef TEEC_ERROR_TARGET_DEAD
    {Call::Open, TEEC_ERROR_TARGET_DEAD, kAnyOrigin,
     "the trusted application panicked (its panic code is on the secure console); it works again once its "
     "sessions are closed"},
#endif
    {Call::Open, TEEC_ERROR_ACCESS_DENIED, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application refused the session: it does not take a public login"},
    {Call::Open, TEEC_ERROR_ACCESS_DENIED, kAnyOrigin,
     "the secure OS refused the session: login method or the trusted application's access rights"},
    {Call::Open, TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TEE,
     "trusted-application memory: the secure OS has no room to load it or to give it its heap and stack (too "
     "many trusted applications or sessions, or the secure memory pool is too small)"},
    {Call::Open, TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application could not allocate what it needs to open a session"},
    {Call::Open, TEEC_ERROR_OUT_OF_MEMORY, kAnyOrigin, "the client or the driver is out of memory"},
    {Call::Open, TEEC_ERROR_SECURITY, kAnyOrigin,
     "the trusted application's file failed its signature check: it is signed with another key than the "
     "secure OS's"},
    {Call::Open, TEEC_ERROR_BAD_FORMAT, kAnyOrigin,
     "the trusted application's file is damaged or built for another secure OS"},
    {Call::Open, TEEC_ERROR_BUSY, kAnyOrigin,
     "the trusted application is single-instance and another process (the media stack?) holds its session"},
    {Call::Open, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API,
     "the client refused the arguments: its header and library do not match"},
    {Call::Open, TEEC_ERROR_BAD_STATE, TEEC_ORIGIN_API,
     "the client refused the context: its header and library do not match"},
    {Call::Open, TEEC_ERROR_GENERIC, kAnyOrigin,
     "failed without saying why: see the secure console and tee-supplicant's log"},

#ifdef TEEC_ERROR_TARGET_DEAD
    {Call::Invoke, TEEC_ERROR_TARGET_DEAD, kAnyOrigin,
     "the trusted application panicked on the command (its panic code is on the secure console)"},
#endif
    {Call::Invoke, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application refused the command's parameters: it is another version than the library "
     "expects"},
    {Call::Invoke, TEEC_ERROR_NOT_SUPPORTED, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application does not know the command: it is another version than the library expects"},
    {Call::Invoke, TEEC_ERROR_COMMUNICATION, kAnyOrigin,
     "the driver: the command did not reach the secure OS"},
    {Call::Invoke, TEEC_ERROR_GENERIC, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application failed the command without saying why"},
};

} // namespace

const char *causeOf(Call call, TEEC_Result result, uint32_t origin) {
    for (const Cause &c : kCauses) {
        if (c.call == call && c.result == result && (c.origin == origin || c.origin == kAnyOrigin)) {
            return c.text;
        }
    }
    return "no known cause for this answer";
}

const char *resultName(uint32_t result) { return nameOf(kResults, result); }

const char *originName(uint32_t origin) { return nameOf(kOrigins, origin); }

} // namespace doctor
