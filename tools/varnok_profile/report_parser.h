/* SPDX-License-Identifier: BSD-2-Clause */
// Reads libvarnok's profile reports out of a profile file or a console
// capture. A report is three lines:
//   "  ===== [CA][d] length(..) through(..)/ms peak_count(..) max_peak(..) max_TA_peak(..)
//    peak_avg(..) avg(..) total_avg(..)"
//   "  ===== [TA][span]  CA-TA [..] prevInvoke .. afterInvoke .."
//   "[name:step(time)]..." (the trusted application's records, up to 20)
// found wherever they start in a line (a capture tool may put a timestamp
// or a tag before them), between any other output. What does not fit is
// counted, never fatal. Input may come in chunks of any size.
#ifndef VARNOK_PROFILE_REPORT_PARSER_H
#define VARNOK_PROFILE_REPORT_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vp {

inline constexpr size_t kMaxRecords = 20;    // the library prints at most 20
inline constexpr size_t kMaxNameLength = 32; // and each name up to 32 bytes
inline constexpr uint32_t kPeakMs = 30;      // over this a request is a peak

struct Record {
    char name[kMaxNameLength];
    size_t nameLength;
    uint32_t step; // time minus the previous record's; the first: its own time
    uint32_t timeMs;
    std::string_view nameView() const { return {name, nameLength}; }
};

struct Report {
    // The client's line.
    uint32_t duration;
    uint32_t length;
    uint32_t through;
    uint32_t peakCount;
    uint32_t maxPeak;
    uint32_t maxTaPeak;
    uint32_t peakAvg;
    uint32_t avg;
    uint32_t totalAvg;
    // The trusted application's line.
    uint32_t span;
    uint32_t caTa; // as printed: duration - span, wrapped
    uint32_t prevInvoke;
    uint32_t afterInvoke;
    size_t recordCount;
    Record records[kMaxRecords];
    // Where the report begins: input number (from 0) and line (from 1).
    size_t input;
    uint64_t line;

    // The part of the duration outside the trusted application; negative
    // when the two clocks disagree.
    int64_t outsideTa() const { return static_cast<int64_t>(duration) - static_cast<int64_t>(span); }
};

struct ParseCounts {
    uint64_t lines = 0;
    uint64_t reports = 0;    // complete reports handed on
    uint64_t cutOff = 0;     // reports an input ended in the middle of
    uint64_t broken = 0;     // reports begun but broken by other output or not in the format
    uint64_t badLines = 0;   // report lines that could not be read
    uint64_t otherLines = 0; // everything else, ignored
    uint64_t skipped() const { return cutOff + broken; }
};

class ReportSink {
  public:
    virtual ~ReportSink() = default;
    virtual void onReport(const Report &report) = 0;
};

class Parser {
  public:
    explicit Parser(ReportSink &sink) : sink_(sink) {}

    // Inputs are read one after another; a report never spans two.
    void beginInput(size_t input);
    void feed(const char *data, size_t size);
    void endInput();

    const ParseCounts &counts() const { return counts_; }

  private:
    enum class State { Idle, AfterCa, AfterTa };

    void line(std::string_view text, bool terminated);
    void clientLine(std::string_view rest);
    void taLine(std::string_view text, size_t marker);
    bool recordLine(std::string_view text);
    void markReachable(std::string_view text);
    bool recordsFrom(std::string_view text, size_t at, bool fill, Report *r) const;
    void foreignLine();
    void giveUp();

    ReportSink &sink_;
    ParseCounts counts_;
    State state_ = State::Idle;
    Report current_{};
    size_t input_ = 0;
    uint64_t lineNumber_ = 0;
    size_t taPrefix_ = 0;      // where the report's lines begin after a capture's prefix
    unsigned foreign_ = 0;     // other lines since the report's last line
    bool failedStart_ = false; // a client line that could not be read was counted
    std::string partial_;      // a line that continues in the next chunk
    bool overlong_ = false;    // that line grew beyond any report line
    // Per position of a record line: bit c set when the rest of the line
    // reads as c records (kept to reuse its room).
    std::vector<uint32_t> reach_;
};

// For tests and the fuzz target: a report as the library writes it.
std::string formatReport(const Report &report);

// For tests and the benchmark: the report of a request of duration ms
// over length bytes whose trusted application wrote these records (name,
// time in ms; at most kMaxRecords, names cut at kMaxNameLength), with the
// figures that follow from them as the library has them: the throughput,
// each record's step (the time since the record before; the first's is
// its own time), the span (the last time minus the first) and CA-TA. The
// library's other figures are 0.
Report reportOf(uint32_t duration, uint32_t length,
                const std::vector<std::pair<std::string_view, uint32_t>> &records);

} // namespace vp

#endif
