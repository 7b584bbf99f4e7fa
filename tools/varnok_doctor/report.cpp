// SPDX-License-Identifier: BSD-2-Clause
// How the doctor says things: the texts of answers, UUIDs and lines, and
// the report, as text or as JSON.
#include <stdarg.h>

#include "doctor_internal.h"

namespace doctor {

// --- text -----------------------------------------------------------------

// printf-style, so that the compiler checks every call's arguments.
std::string format(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    char text[1024];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return n > 0 ? std::string(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                          : sizeof text - 1)
                 : std::string();
}

std::string resultText(TEEC_Result result) {
    const char *name = resultName(result);
    return format("%s (0x%08x)", name != nullptr ? name : "an unknown result", result);
}

std::string originText(uint32_t origin) {
    const char *name = originName(origin);
    return name != nullptr ? format("%s (%u)", name, origin) : format("unknown origin %u", origin);
}

std::string uuidText(const TEEC_UUID &u) {
    return format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
                  u.timeHiAndVersion, u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2],
                  u.clockSeqAndNode[3], u.clockSeqAndNode[4], u.clockSeqAndNode[5], u.clockSeqAndNode[6],
                  u.clockSeqAndNode[7]);
}

// The first line as read, in quotes, its newline left out and bytes that
// would not show escaped. The buffer is zero-filled past what was read, so
// trailing zero bytes of the file cannot be told apart and are not shown.
std::string lineText(const char (&line)[varnok::kLineSize]) {
    size_t end = varnok::kLineSize - 1;
    while (end > 0 && line[end - 1] == '\0') {
        --end;
    }
    if (end > 0 && line[end - 1] == '\n') {
        --end;
    }
    std::string s = "\"";
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            s += format("\\x%02x", c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

std::string nameText(const char *name) { return name != nullptr ? format("\"%s\"", name) : "NULL"; }

const char *statusText(Status s) {
    switch (s) {
    case Status::Ok:
        return "ok";
    case Status::Warn:
        return "warn";
    case Status::Fail:
        return "FAIL";
    case Status::Skip:
        return "skip";
    }
    return "?";
}

std::string jsonString(const std::string &s) {
    std::string j = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            j += '\\';
            j += ch;
        } else if (c < 0x20) {
            j += format("\\u%04x", c);
        } else {
            j += ch;
        }
    }
    return j + "\"";
}

} // namespace doctor
