// SPDX-License-Identifier: BSD-2-Clause
// How the doctor says things: the texts of answers, UUIDs and lines, and
// the report, as text or as JSON.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "doctor_internal.h"

namespace doctor {

// --- text -----------------------------------------------------------------

// printf-style, so that the compiler checks every call's arguments.
std::string format(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    // A text longer than 1023 bytes comes back cut, so line, lineText and outside append what can
    // grow and format only the short pieces.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, not the length it stored: for a text of
    // 1500 bytes n is 1500 but the buffer holds 1023, hence the clamp. An error or an empty text
    // gives an empty string.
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
    // Just one newline goes. A carriage return before it stays and is shown as \x0d, since it
    // counts as a character of the line.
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

// Escapes text that is printed without quotes around it, so a quote may stay as it is. The
// backslash is doubled so that a name spelled \x0a cannot be taken for a real newline, which comes
// out as \x0a.
std::string outside(const std::string &text) {
    std::string s;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            s += format("\\x%02x", c);
        } else {
            s += ch;
        }
    }
    return s;
}

// The UUID as the UUID file takes it: no dash in the last 16 digits.
std::string fileForm(const TEEC_UUID &u) {
    return format("%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid, u.timeHiAndVersion,
                  u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2], u.clockSeqAndNode[3],
                  u.clockSeqAndNode[4], u.clockSeqAndNode[5], u.clockSeqAndNode[6], u.clockSeqAndNode[7]);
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

// Escapes once more what outside or lineText escaped: a 0xff byte of a name arrives as \xff and is
// written as \\xff, which a JSON parser turns back into \xff.
std::string jsonString(const std::string &s) {
    std::string j = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            j += '\\';
            j += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes from outside are escaped before; none that is not
            // ASCII gets here raw, so the line stays valid UTF-8.
            j += format("\\u%04x", c);
        } else {
            j += ch;
        }
    }
    return j + "\"";
}

// Reports one finding. With relay_ set it is sent on as a record, neither counted nor printed: the
// Report that replays the record does both, so no finding is counted twice.
void Report::line(Status status, const char *check, const std::string &found, const std::string &remedy,
                  const Answer &answer) {
    if (relay_ >= 0) {
        // Nine fields with spaces between them, the form replay expects. The texts go as hex after
        // an x because they may hold spaces or newlines: ok travels as x6f6b, an empty text as x.
        // The check's name goes raw and so must hold no space.
        std::string r = format("L %d %s %d %u %d %u x", static_cast<int>(status), check, answer.given ? 1 : 0,
                               answer.result, answer.hasOrigin ? 1 : 0, answer.origin);
        for (const char c : found) {
            r += format("%02x", static_cast<unsigned char>(c));
        }
        r += " x";
        for (const char c : remedy) {
            r += format("%02x", static_cast<unsigned char>(c));
        }
        send(r + "\n");
        return;
    }
    // The values of Status are the indexes here: finish reads 0 as ok, 1 as warn, 2 as fail and 3
    // as skip, so a change in their order must reach finish and replay too.
    ++counts_[static_cast<int>(status)];
    if (status == Status::Fail) {
        failed_ += (failed_.empty() ? "" : ", ") + std::string(check);
    }
    if (!json_) {
        fprintf(out_, "%-4s  %-10s  %s\n", statusText(status), check, found.c_str());
        if (!remedy.empty()) {
            fprintf(out_, "      %-10s  %s\n", "remedy:", remedy.c_str());
        }
        return;
    }
    std::string j = "{\"status\":" + jsonString(statusText(status)) + ",\"check\":" + jsonString(check) +
                    ",\"found\":" + jsonString(found);
    if (!remedy.empty()) {
        j += ",\"remedy\":" + jsonString(remedy);
    }
    if (answer.given) {
        const char *name = resultName(answer.result);
        j += format(",\"result\":%u,\"result_name\":", answer.result) +
             (name != nullptr ? jsonString(name) : "null");
        if (answer.hasOrigin) {
            const char *origin = originName(answer.origin);
            j += format(",\"origin\":%u,\"origin_name\":", answer.origin) +
                 (origin != nullptr ? jsonString(origin) : "null");
        }
    }
    fprintf(out_, "%s}\n", j.c_str());
}

// Only a Fail makes the exit status 1; warnings and skipped checks leave it 0.
int Report::finish() {
    const int failed = counts_[static_cast<int>(Status::Fail)];
    const int exitStatus = failed != 0 ? 1 : 0;
    if (json_) {
        fprintf(out_, "{\"check\":\"summary\",\"ok\":%d,\"warn\":%d,\"fail\":%d,\"skip\":%d,\"exit\":%d}\n",
                counts_[0], counts_[1], counts_[2], counts_[3], exitStatus);
    } else {
        fprintf(out_, "summary: %d FAIL%s%s%s, %d warn, %d ok, %d skip\n", failed, failed != 0 ? " (" : "",
                failed_.c_str(), failed != 0 ? ")" : "", counts_[1], counts_[0], counts_[3]);
    }
    fflush(out_);
    return exitStatus;
}

void Report::send(const std::string &record) const {
    size_t at = 0;
    while (at < record.size()) {
        // write may take fewer bytes than asked or be interrupted by a signal, so at moves on by
        // what was taken until the record is out whole.
        const ssize_t n = write(relay_, record.data() + at, record.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // the parent has gone: nobody to tell
        }
        at += static_cast<size_t>(n);
    }
}

// Announces a check before it runs, so that the replaying side still knows its name if no finding
// follows.
void Report::begin(const char *check) {
    if (relay_ >= 0) {
        send(format("B %s\n", check));
    }
}

namespace {

// The bytes of a record's "x<hex>" field.
std::string unhex(const std::string &field) {
    std::string text;
    for (size_t i = 1; i + 1 < field.size(); i += 2) {
        text += static_cast<char>(strtoul(field.substr(i, 2).c_str(), nullptr, 16));
    }
    return text;
}

} // namespace

// Takes one record without its newline. A B record sets begun; an L record is passed to line, then
// sets done and clears begun, so a begun left filled names a check that has not reported.
void Report::replay(const std::string &record, std::string *begun, std::string *done) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t space; (space = record.find(' ', at)) != std::string::npos; at = space + 1) {
        f.push_back(record.substr(at, space - at));
    }
    f.push_back(record.substr(at));
    if (f.size() == 2 && f[0] == "B") {
        *begun = f[1];
        return;
    }
    // A record of another shape, such as one cut off before its ninth field, is ignored and leaves
    // begun as it was.
    if (f.size() != 9 || f[0] != "L") {
        return;
    }
    const long status = strtol(f[1].c_str(), nullptr, 10);
    const Answer answer{f[3] == "1", static_cast<TEEC_Result>(strtoul(f[4].c_str(), nullptr, 10)),
                        f[5] == "1", static_cast<uint32_t>(strtoul(f[6].c_str(), nullptr, 10))};
    // A status outside 0 to 3 is taken as 2, the failing one, which also keeps counts_ from being
    // indexed out of range.
    line(static_cast<Status>(status >= 0 && status <= 3 ? status : 2), f[2].c_str(), unhex(f[7]), unhex(f[8]),
         answer);
    *done = f[2];
    begun->clear();
}

} // namespace doctor
