// SPDX-License-Identifier: BSD-2-Clause
#include "report_parser.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace vp {
namespace {

constexpr std::string_view kCaMarker = "===== [CA][";
constexpr std::string_view kTaMarker = "===== [TA][";
// Other output between a report's lines (a kernel message on the UART)
// is stepped over, up to this many lines.
constexpr unsigned kMaxForeignLines = 3;
// Longer than any report line with a capture's prefix: the rest is other
// output (or binary data) and is not kept.
constexpr size_t kMaxLine = 16384;

// A cursor over one line.
class Cursor {
  public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool literal(std::string_view text) {
        if (s_.substr(at_, text.size()) != text) {
            return false;
        }
        at_ += text.size();
        return true;
    }
    // A %u: 1 to 10 digits, at most 2^32 - 1.
    bool number(uint32_t *out) {
        uint64_t v = 0;
        size_t digits = 0;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9' && digits <= 10) {
            v = v * 10 + static_cast<uint64_t>(s_[at_] - '0');
            ++at_;
            ++digits;
        }
        if (digits == 0 || digits > 10 || v > UINT32_MAX) {
            return false;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    }
    bool atEnd() const { return at_ == s_.size(); }
    size_t at() const { return at_; }

  private:
    std::string_view s_;
    size_t at_ = 0;
};

std::string_view trimEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// From just after the marker.
bool parseCa(std::string_view s, Report *r) {
    Cursor c(s);
    return c.number(&r->duration) && c.literal("] length(") && c.number(&r->length) &&
           c.literal(") through(") && c.number(&r->through) && c.literal(")/ms peak_count(") &&
           c.number(&r->peakCount) && c.literal(") max_peak(") && c.number(&r->maxPeak) &&
           c.literal(") max_TA_peak(") && c.number(&r->maxTaPeak) && c.literal(") peak_avg(") &&
           c.number(&r->peakAvg) && c.literal(") avg(") && c.number(&r->avg) && c.literal(") total_avg(") &&
           c.number(&r->totalAvg) && c.literal(")") && c.atEnd() && r->duration != 0 &&
           r->through == r->length / r->duration && r->maxPeak >= r->duration && r->peakCount != 0;
}

bool parseTa(std::string_view s, Report *r) {
    Cursor c(s);
    if (!(c.number(&r->span) && c.literal("]  CA-TA [") && c.number(&r->caTa) && c.literal("] prevInvoke ") &&
          c.number(&r->prevInvoke) && c.literal(" afterInvoke ") && c.number(&r->afterInvoke) && c.atEnd())) {
        return false;
    }
    // What the library derives from the two samples (all wrapped at 32
    // bits; a duration of 0 is printed as 1) must agree, or the line is
    // not one report's.
    const uint32_t d = r->afterInvoke - r->prevInvoke;
    return (d == r->duration || (d == 0 && r->duration == 1)) && r->caTa == r->duration - r->span;
}

// One record "[name:step(time)]" that starts at s[p] ('[') and whose name
// ends at the ':' at s[p + k]; its end is just after its ']'.
struct RecordAt {
    size_t end;
    uint32_t step;
    uint32_t time;
};

bool recordAt(std::string_view s, size_t p, size_t k, RecordAt *out) {
    if (s[p + k] != ':') {
        return false;
    }
    Cursor c(s.substr(p + k + 1));
    if (!(c.number(&out->step) && c.literal("(") && c.number(&out->time) && c.literal(")]"))) {
        return false;
    }
    out->end = p + k + 1 + c.at();
    return true;
}

// The next name end after the '[' at s[p]: the first ':' at p + k (k > after,
// k <= last), or 0.
size_t nextColon(std::string_view s, size_t p, size_t after, size_t last) {
    if (after >= last) {
        return 0;
    }
    const void *c = memchr(s.data() + p + after + 1, ':', last - after);
    return c == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(c) - (s.data() + p));
}

// The time of a record that ends just before s[q] ("(time)]"); whichever
// record it is, a number read to its end makes that time the same.
bool timeBefore(std::string_view s, size_t q, uint32_t *time) {
    if (q < 4 || s[q - 1] != ']' || s[q - 2] != ')') {
        return false;
    }
    size_t at = q - 2;
    while (at > 0 && s[at - 1] >= '0' && s[at - 1] <= '9' && q - 2 - at <= 10) {
        --at;
    }
    if (at == 0 || s[at - 1] != '(' || at == q - 2) {
        return false;
    }
    Cursor c(s.substr(at, q - 2 - at));
    return c.number(time) && c.atEnd();
}

// The longest name a record can have: it ends at the ':' at most this far
// after its '['.
constexpr size_t kMaxColon = kMaxNameLength + 1;

// The common case, without looking ahead: from a, each record the one
// with the earliest name that reads. When that reaches the line's end, it
// is also what the look-ahead would choose (no earlier name read at all).
bool firstRecordsFrom(std::string_view s, size_t a, Report *r) {
    size_t p = a;
    uint32_t previous = 0;
    size_t count = 0;
    while (p != s.size()) {
        if (count == kMaxRecords || s[p] != '[') {
            return false;
        }
        const size_t last = std::min(s.size() - p - 1, kMaxColon);
        bool found = false;
        const size_t here = p; // p moves on to the record found
        for (size_t k = nextColon(s, here, 0, last); k != 0 && !found; k = nextColon(s, here, k, last)) {
            RecordAt rec{};
            if (!recordAt(s, here, k, &rec) || rec.step != rec.time - previous) {
                continue;
            }
            found = true;
            Record &out = r->records[count];
            out.nameLength = k - 1;
            memcpy(out.name, s.data() + here + 1, out.nameLength);
            out.step = rec.step;
            out.timeMs = rec.time;
            previous = rec.time;
            p = rec.end;
        }
        if (!found) {
            return false;
        }
        ++count;
    }
    r->recordCount = count;
    return count != 0 && r->records[count - 1].timeMs - r->records[0].timeMs == r->span;
}

} // namespace

// The records of a line: a name may hold any byte, ':' ']' '(' included,
// so each record ends at some ":step(time)]" whose step follows from the
// previous record's time; the one chosen must let the rest of the line
// read as records too, and the last time minus the first must be the
// span. Whether the rest of the line from a position reads as records
// depends only on that position (the time of the record that ends there
// is fixed by the text), so one pass from the line's end records, per
// position, the counts of records the rest can hold: every choice is then
// settled by looking ahead, and the work is linear in the line's length.
void Parser::markReachable(std::string_view s) {
    const size_t n = s.size();
    reach_.assign(n + 1, 0);
    reach_[n] = 1; // nothing left: zero records
    constexpr uint32_t kCounts = (1u << kMaxRecords) - 1;
    for (size_t p = n; p-- > 0;) {
        uint32_t before = 0;
        if (s[p] != '[' || !timeBefore(s, p, &before)) {
            continue;
        }
        uint32_t holds = 0;
        const size_t last = std::min(n - p - 1, kMaxColon);
        for (size_t k = nextColon(s, p, 0, last); k != 0; k = nextColon(s, p, k, last)) {
            RecordAt rec{};
            if (recordAt(s, p, k, &rec) && rec.step == rec.time - before) {
                holds |= reach_[rec.end] << 1;
            }
        }
        reach_[p] = holds & kCounts;
    }
}

// The first record from a (the earliest name that works), or false when
// no record line begins there. With fill, the records go into r.
bool Parser::recordsFrom(std::string_view s, size_t a, bool fill, Report *r) const {
    uint32_t lastTime = 0;
    if (!timeBefore(s, s.size(), &lastTime)) {
        return false;
    }
    size_t p = a;
    uint32_t previous = 0;
    for (size_t count = 0; p != s.size(); ++count) {
        // After this record at most kMaxRecords - count - 1 more.
        const uint32_t allowed = (1u << (kMaxRecords - count)) - 1;
        const size_t last = std::min(s.size() - p - 1, kMaxColon);
        bool found = false;
        const size_t here = p; // p moves on to the record found
        for (size_t k = nextColon(s, here, 0, last); k != 0 && !found; k = nextColon(s, here, k, last)) {
            RecordAt rec{};
            if (!recordAt(s, here, k, &rec) || rec.step != rec.time - previous ||
                (reach_[rec.end] & allowed) == 0 || (count == 0 && lastTime - rec.time != r->span)) {
                continue;
            }
            found = true;
            if (fill) {
                Record &out = r->records[count];
                out.nameLength = k - 1;
                memcpy(out.name, s.data() + here + 1, out.nameLength);
                out.step = rec.step;
                out.timeMs = rec.time;
                r->recordCount = count + 1;
            }
            previous = rec.time;
            p = rec.end;
        }
        if (!found) {
            return false;
        }
        if (!fill) {
            return true; // the look-ahead guarantees the rest
        }
    }
    return true;
}

void Parser::beginInput(size_t input) {
    input_ = input;
    lineNumber_ = 0;
    state_ = State::Idle;
    failedStart_ = false;
    partial_.clear();
    overlong_ = false;
}

void Parser::feed(const char *data, size_t size) {
    const char *end = data + size;
    while (data < end) {
        const void *nl = memchr(data, '\n', static_cast<size_t>(end - data));
        if (nl == nullptr) {
            const size_t n = static_cast<size_t>(end - data);
            if (partial_.size() + n > kMaxLine) {
                overlong_ = true;
                partial_.clear();
            } else if (!overlong_) {
                partial_.append(data, n);
            }
            return;
        }
        const char *stop = static_cast<const char *>(nl);
        const size_t n = static_cast<size_t>(stop - data);
        if (overlong_) {
            partial_.clear();
            overlong_ = false;
            ++lineNumber_;
            ++counts_.lines;
            foreignLine(); // far longer than any report line
        } else if (!partial_.empty()) {
            partial_.append(data, n);
            const std::string whole = std::move(partial_);
            partial_.clear();
            ++lineNumber_;
            ++counts_.lines;
            line(whole, true);
        } else {
            ++lineNumber_;
            ++counts_.lines;
            line(std::string_view(data, n), true);
        }
        data = stop + 1;
    }
}

void Parser::endInput() {
    if (!partial_.empty() || overlong_) {
        ++lineNumber_;
        ++counts_.lines;
        const std::string last = std::move(partial_);
        partial_.clear();
        if (overlong_) {
            overlong_ = false;
            foreignLine();
        } else {
            line(last, false);
        }
    }
    if (state_ != State::Idle) {
        ++counts_.cutOff;
        state_ = State::Idle;
    }
}

void Parser::giveUp() {
    ++counts_.broken;
    state_ = State::Idle;
}

void Parser::line(std::string_view text, bool terminated) {
    text = trimEnd(text);
    const size_t ca = text.find(kCaMarker);
    const size_t ta = ca == std::string_view::npos ? text.find(kTaMarker) : std::string_view::npos;
    if (!terminated) {
        // Still being written: whatever it is, it cannot end a report.
        if (state_ != State::Idle || ca != std::string_view::npos || ta != std::string_view::npos) {
            ++counts_.cutOff;
            state_ = State::Idle;
        } else {
            ++counts_.otherLines;
        }
        return;
    }
    if (ca != std::string_view::npos) {
        clientLine(text.substr(ca + kCaMarker.size()));
    } else if (ta != std::string_view::npos) {
        taLine(text, ta);
    } else if (state_ != State::AfterTa || !recordLine(text)) {
        foreignLine();
    }
}

void Parser::clientLine(std::string_view rest) {
    if (state_ != State::Idle) {
        giveUp(); // the previous report never ended
    }
    current_.input = input_;
    current_.line = lineNumber_;
    current_.recordCount = 0;
    if (parseCa(rest, &current_)) {
        state_ = State::AfterCa;
        foreign_ = 0;
        failedStart_ = false;
    } else {
        ++counts_.badLines;
        giveUp();
        failedStart_ = true;
    }
}

void Parser::taLine(std::string_view text, size_t marker) {
    if (state_ == State::AfterCa && parseTa(text.substr(marker + kTaMarker.size()), &current_)) {
        // The library's lines begin with two blanks, the records with '['.
        taPrefix_ = marker >= 2 && text.substr(marker - 2, 2) == "  " ? marker - 2 : marker;
        state_ = State::AfterTa;
        foreign_ = 0;
        return;
    }
    ++counts_.badLines;
    // A trusted application's line whose client line was already counted
    // as a broken report is not a second one.
    if (state_ != State::Idle || !failedStart_) {
        ++counts_.broken;
    }
    state_ = State::Idle;
    failedStart_ = false;
}

bool Parser::recordLine(std::string_view text) {
    // The records begin where the trusted application's line began after
    // the capture's prefix; a prefix of another length (a timestamp that
    // grew a digit) is tried nearest first.
    if (text.size() <= taPrefix_ && current_.span == 0) {
        current_.recordCount = 0; // none: the line holds only its prefix
    } else if (taPrefix_ < text.size() && text[taPrefix_] == '[' &&
               firstRecordsFrom(text, taPrefix_, &current_)) {
        // Where they should begin, and read straight away.
    } else {
        uint32_t lastTime = 0;
        if (!timeBefore(text, text.size(), &lastTime)) {
            return false; // a record line ends with a record
        }
        markReachable(text);
        size_t best = std::string_view::npos;
        size_t bestDistance = SIZE_MAX;
        for (size_t at = text.find('['); at != std::string_view::npos && bestDistance != 0;
             at = text.find('[', at + 1)) {
            const size_t distance = at > taPrefix_ ? at - taPrefix_ : taPrefix_ - at;
            if (distance < bestDistance && recordsFrom(text, at, false, &current_)) {
                best = at;
                bestDistance = distance;
            }
        }
        if (best == std::string_view::npos) {
            return false;
        }
        recordsFrom(text, best, true, &current_); // the nearest one's records
    }
    ++counts_.reports;
    sink_.onReport(current_);
    state_ = State::Idle;
    return true;
}

void Parser::foreignLine() {
    ++counts_.otherLines;
    if (state_ != State::Idle && ++foreign_ > kMaxForeignLines) {
        ++counts_.badLines; // the report's missing (or unreadable) line
        giveUp();
    }
}

std::string formatReport(const Report &r) {
    char buf[512];
    std::string s;
    snprintf(buf, sizeof buf,
             "  ===== [CA][%u] length(%u) through(%u)/ms peak_count(%u) max_peak(%u) max_TA_peak(%u) "
             "peak_avg(%u) avg(%u) total_avg(%u)\n"
             "  ===== [TA][%u]  CA-TA [%u] prevInvoke %u afterInvoke %u\n",
             r.duration, r.length, r.through, r.peakCount, r.maxPeak, r.maxTaPeak, r.peakAvg, r.avg,
             r.totalAvg, r.span, r.caTa, r.prevInvoke, r.afterInvoke);
    s += buf;
    for (size_t i = 0; i < r.recordCount && i < kMaxRecords; ++i) {
        s += '[';
        s.append(r.records[i].name, r.records[i].nameLength);
        snprintf(buf, sizeof buf, ":%u(%u)]", r.records[i].step, r.records[i].timeMs);
        s += buf;
    }
    s += '\n';
    return s;
}

Report reportOf(uint32_t duration, uint32_t length,
                const std::vector<std::pair<std::string_view, uint32_t>> &records) {
    Report r{};
    r.duration = duration;
    r.length = length;
    r.through = length / std::max<uint32_t>(duration, 1); // the library counts 0 ms as 1
    r.recordCount = std::min(records.size(), kMaxRecords);
    for (size_t i = 0; i < r.recordCount; ++i) {
        Record &rec = r.records[i];
        rec.nameLength = std::min(records[i].first.size(), kMaxNameLength);
        memcpy(rec.name, records[i].first.data(), rec.nameLength);
        rec.timeMs = records[i].second;
        rec.step = i == 0 ? rec.timeMs : rec.timeMs - r.records[i - 1].timeMs;
    }
    r.span = r.recordCount == 0 ? 0 : r.records[r.recordCount - 1].timeMs - r.records[0].timeMs;
    r.caTa = r.duration - r.span;
    return r;
}

} // namespace vp
