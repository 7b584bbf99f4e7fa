// SPDX-License-Identifier: BSD-2-Clause
// The names of the TEE client's answers and the likely cause of each.
#include "doctor_internal.h"

namespace doctor {
namespace {

// --- names and causes -----------------------------------------------------

struct Named {
    // Wide enough for both a TEEC_Result and an origin, so one lookup serves the two tables below.
    uint32_t value;
    // A string literal, so the pointer handed out by resultName and originName stays valid for the
    // whole run.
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

// The four layers that can have produced an answer, from the client library down to the trusted
// application. A number outside them has no name, and originName then returns null.
const Named kOrigins[] = {
    {TEEC_ORIGIN_API, "TEEC_ORIGIN_API"},
    {TEEC_ORIGIN_COMMS, "TEEC_ORIGIN_COMMS"},
    {TEEC_ORIGIN_TEE, "TEEC_ORIGIN_TEE"},
    {TEEC_ORIGIN_TRUSTED_APP, "TEEC_ORIGIN_TRUSTED_APP"},
};

// Takes the table by reference so that its length N is deduced and the loop covers exactly its
// entries, including those the preprocessor left in or out. The scan stops at the first equal
// value. An unknown value gives null rather than a placeholder, so a caller has to test the
// pointer before printing it.
template <size_t N> const char *nameOf(const Named (&table)[N], uint32_t value) {
    for (const Named &n : table) {
        if (n.value == value) {
            return n.name;
        }
    }
    return nullptr;
}

// One row of the diagnosis table. The first three fields are the key and the last two the answer.
// The call belongs to the key because the same result means different things at different steps:
// TEEC_ERROR_ITEM_NOT_FOUND from Init points to the device node, from Open to the trusted
// application or its UUID.
struct Cause {
    Call call;
    TEEC_Result result;
    // The layer that must have answered, or kAnyOrigin for a row that fits whatever layer it was.
    // Opening with TEEC_ERROR_OUT_OF_MEMORY shows why it matters: there is one row for the secure
    // OS, one for the trusted application and one for the rest.
    uint32_t origin;
    // Printed after the result and a colon in the middle of a report line, so it starts in lower
    // case and has no full stop.
    const char *text;
    const char *remedy; // "<uuid>" stands for the UUID opened
};

const char kRebuild[] = "rebuild against the board's own tee_client_api.h and link its libteec";
// Texts more than one answer shares.
const char kHeaderMismatch[] = "the client refused the arguments: its header and library do not match";
const char kClientMemory[] = "the client or the driver is out of memory";
const char kFreeMemory[] = "free memory on the device, or enlarge the TEE's shared memory pool";
const char kOwnClient[] =
    "use the TEE client built for this kernel's driver; the kernel log (dmesg) says what the driver refused";
const char kDriverLog[] = "look at the kernel log (dmesg) for the TEE driver's messages";
const char kOwnTa[] = "install the trusted application built for this library";
const char kLogAndConsole[] = "look at the kernel log (dmesg) and the secure console";

// The likely cause of each known answer, and what to do about it. An entry
// for one origin comes before the entry for any origin of the same result.
const Cause kCauses[] = {
    {Call::Init, TEEC_ERROR_ITEM_NOT_FOUND, kAnyOrigin,
     "no TEE device could be opened: the driver is not loaded, its node is not accessible to this user, or "
     "the client does not know the name",
     "load the TEE driver (modprobe optee) and give the media process's user read and write access to "
     "/dev/tee0"},
    {Call::Init, TEEC_ERROR_ACCESS_DENIED, kAnyOrigin,
     "the TEE device node is not accessible to this user (its owner, group or mode)",
     "give the media process's user read and write access to /dev/tee0 (its group, or a udev rule)"},
    {Call::Init, TEEC_ERROR_COMMUNICATION, kAnyOrigin, "the client cannot talk to the TEE driver",
     kOwnClient},
    {Call::Init, TEEC_ERROR_BUSY, kAnyOrigin, "the TEE device is held by another process",
     "stop the process that holds the TEE device (fuser /dev/tee0 names it)"},
    {Call::Init, TEEC_ERROR_OUT_OF_MEMORY, kAnyOrigin, kClientMemory, kFreeMemory},
    {Call::Init, TEEC_ERROR_BAD_PARAMETERS, kAnyOrigin, kHeaderMismatch, kRebuild},
    {Call::Init, TEEC_ERROR_GENERIC, kAnyOrigin, "the client failed without saying why: see the kernel log",
     kDriverLog},

    {Call::Open, TEEC_ERROR_ITEM_NOT_FOUND, TEEC_ORIGIN_TEE,
     "the trusted application is not installed (no .ta file and not built into the secure OS) or its UUID "
     "differs from the one opened",
     "install <uuid>.ta into the trusted applications' folder (optee_armtz), or correct the UUID file"},
    {Call::Open, TEEC_ERROR_ITEM_NOT_FOUND, kAnyOrigin,
     "the trusted application or the TEE was not found: check the UUID and the driver",
     "check the UUID file and that the TEE driver is loaded (ls -l /dev/tee*)"},
    {Call::Open, TEEC_ERROR_COMMUNICATION, kAnyOrigin,
     "the request did not reach the secure OS, or its answer was lost on the way (a missing tee-supplicant "
     "gives no answer at all, not this one)",
     "look at the kernel log (dmesg) and the secure console for what the driver or the secure OS said"},
#ifdef TEEC_ERROR_TARGET_DEAD
    {Call::Open, TEEC_ERROR_TARGET_DEAD, kAnyOrigin,
     "the trusted application panicked (its panic code is on the secure console); it works again once its "
     "sessions are closed",
     "read the panic code on the secure console; restart the media stack so that its sessions close"},
#endif
    {Call::Open, TEEC_ERROR_ACCESS_DENIED, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application refused the session: it does not take a public login",
     "install a trusted application that accepts a public login (the one built for this library)"},
    {Call::Open, TEEC_ERROR_ACCESS_DENIED, kAnyOrigin,
     "the secure OS refused the session: login method or the trusted application's access rights",
     "check the trusted application's flags and the secure OS's rules for public logins"},
    {Call::Open, TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TEE,
     "trusted-application memory: the secure OS has no room to load it or to give it its heap and stack (too "
     "many trusted applications or sessions, or the secure memory pool is too small)",
     "close other trusted applications' sessions, or give the secure OS more trusted-application memory"},
    {Call::Open, TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application could not allocate what it needs to open a session",
     "build the trusted application with a larger heap (TA_DATA_SIZE)"},
    {Call::Open, TEEC_ERROR_OUT_OF_MEMORY, kAnyOrigin, kClientMemory, kFreeMemory},
    {Call::Open, TEEC_ERROR_SECURITY, kAnyOrigin,
     "the trusted application's file failed the secure OS's checks: it is damaged (cut short or changed) or "
     "signed with another key than the secure OS's",
     "reinstall <uuid>.ta as built and signed for this secure OS"},
    {Call::Open, TEEC_ERROR_BAD_FORMAT, kAnyOrigin,
     "the trusted application's file is damaged or built for another secure OS",
     "install <uuid>.ta as built for this secure OS"},
    {Call::Open, TEEC_ERROR_BUSY, kAnyOrigin,
     "the trusted application is single-instance and another process (the media stack?) holds its session",
     "stop the process that holds the session (the media stack) and run the doctor again"},
    {Call::Open, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API, kHeaderMismatch, kRebuild},
    // OP-TEE's client answers these when the driver refuses the ioctl itself
    // (EINVAL, anything but ENOMEM): the request never reached the secure OS.
    {Call::Open, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_COMMS,
     "the TEE driver refused the request's arguments (EINVAL): the client does not match this kernel's "
     "driver",
     kOwnClient},
    {Call::Open, TEEC_ERROR_GENERIC, TEEC_ORIGIN_COMMS,
     "the TEE driver refused the request (its ioctl failed): it never reached the secure OS", kDriverLog},
    {Call::Open, TEEC_ERROR_BAD_STATE, TEEC_ORIGIN_API,
     "the client refused the context: its header and library do not match", kRebuild},
    {Call::Open, TEEC_ERROR_GENERIC, kAnyOrigin,
     "failed without saying why: see the secure console and tee-supplicant's log",
     "look at the secure console and tee-supplicant's log"},

#ifdef TEEC_ERROR_TARGET_DEAD
    {Call::Invoke, TEEC_ERROR_TARGET_DEAD, kAnyOrigin,
     "the trusted application panicked on the command (its panic code is on the secure console)",
     "read the panic code on the secure console; install the trusted application built for this library"},
#endif
    {Call::Invoke, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application refused the command's parameters: it is another version than the library "
     "expects",
     kOwnTa},
    {Call::Invoke, TEEC_ERROR_NOT_SUPPORTED, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application does not know the command: it is another version than the library expects",
     kOwnTa},
    {Call::Invoke, TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_COMMS,
     "the TEE driver refused the command's arguments (EINVAL): the client does not match this kernel's "
     "driver",
     kOwnClient},
    {Call::Invoke, TEEC_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_COMMS,
     "the TEE driver is out of memory for the command's buffers", kFreeMemory},
    {Call::Invoke, TEEC_ERROR_GENERIC, TEEC_ORIGIN_COMMS,
     "the TEE driver refused the command (its ioctl failed): it never reached the secure OS", kDriverLog},
    {Call::Invoke, TEEC_ERROR_COMMUNICATION, kAnyOrigin,
     "the driver: the command did not reach the secure OS", kLogAndConsole},
    {Call::Invoke, TEEC_ERROR_GENERIC, TEEC_ORIGIN_TRUSTED_APP,
     "the trusted application failed the command without saying why",
     "look at the secure console for the trusted application's messages"},
};

// Returns the first row that fits, so the order of the table is part of its meaning. For Open with
// TEEC_ERROR_ITEM_NOT_FOUND, origin TEEC_ORIGIN_TEE stops at the row about an installed .ta file,
// while TEEC_ORIGIN_COMMS passes it and reaches the kAnyOrigin row after it. Were the two swapped,
// the specific row could not be reached.
const Cause *find(Call call, TEEC_Result result, uint32_t origin) {
    for (const Cause &c : kCauses) {
        // A caller that passes kAnyOrigin itself, as teeChecks does for the context call, which
        // reports no origin, matches the general rows and not those tied to one layer.
        if (c.call == call && c.result == result && (c.origin == origin || c.origin == kAnyOrigin)) {
            return &c;
        }
    }
    // A combination without a row, such as Open with TEEC_ERROR_BAD_STATE from the secure OS, is
    // an ordinary outcome; both callers have a general text for it.
    return nullptr;
}

} // namespace

// Does not return null: an answer without a row gets a fixed sentence, so callers can append the
// result to a std::string directly.
const char *causeOf(Call call, TEEC_Result result, uint32_t origin) {
    const Cause *c = find(call, result, origin);
    return c != nullptr ? c->text : "no known cause for this answer";
}

std::string remedyOf(Call call, TEEC_Result result, uint32_t origin, const TEEC_UUID &uuid) {
    const Cause *c = find(call, result, origin);
    std::string remedy = c != nullptr ? c->remedy : kLogAndConsole;
    const size_t at = remedy.find("<uuid>");
    if (at != std::string::npos) {
        remedy.replace(at, 6, uuidText(uuid));
    }
    return remedy;
}

// Null for a number that is not in the table, including the two optional results when the client's
// header lacks them.
const char *resultName(uint32_t result) { return nameOf(kResults, result); }

// Null for an origin other than the four listed.
const char *originName(uint32_t origin) { return nameOf(kOrigins, origin); }

} // namespace doctor
