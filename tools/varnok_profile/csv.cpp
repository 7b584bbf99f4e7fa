// SPDX-License-Identifier: BSD-2-Clause
// The CSV file: one row per report, every field.
#include "profile_tool_internal.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp {
namespace {

// A text cell. One that a spreadsheet would take for a formula (it begins
// with = + - or @, or with a tab or carriage return, which some skip before
// reading a formula) is quoted with a ' before it, as spreadsheets expect
// for text; numbers are written as numbers elsewhere.
void csvField(FILE *f, std::string_view s) {
    const bool formula = !s.empty() && s[0] != '\0' && strchr("=+-@\t\r", s[0]) != nullptr;
    if (!formula && s.find_first_of(",\"\r\n") == std::string_view::npos) {
        fwrite(s.data(), 1, s.size(), f);
        return;
    }
    fputc('"', f);
    if (formula) {
        fputc('\'', f);
    }
    for (const char c : s) {
        if (c == '"') {
            fputc('"', f);
        }
        fputc(c, f);
    }
    fputc('"', f);
}

} // namespace

void writeCsvHeader(FILE *csv) {
    fputs("input,line,report,duration_ms,length,through_per_ms,peak_count,max_peak,max_TA_peak,peak_avg,avg,"
          "total_avg,ta_span_ms,ca_ta_ms,prev_invoke,after_invoke,records",
          csv);
    for (size_t i = 1; i <= kMaxRecords; ++i) {
        fprintf(csv, ",record%zu_name,record%zu_step,record%zu_time", i, i, i);
    }
    fputc('\n', csv);
}

// Every row as wide as the header (a request with fewer records leaves
// the rest empty), so that importers keep the columns in place. A step is
// the time since the record before; the first record is where the span
// starts, so its step is 0 and a row's steps add up to its span.

void Profile::writeCsvRow(const Report &r) {
    csvField(csv_, r.input < inputNames_.size() ? inputNames_[r.input] : std::string());
    fprintf(csv_, ",%llu,%llu,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%lld,%u,%u,%zu",
            static_cast<unsigned long long>(r.line), static_cast<unsigned long long>(count_), r.duration,
            r.length, r.through, r.peakCount, r.maxPeak, r.maxTaPeak, r.peakAvg, r.avg, r.totalAvg, r.span,
            static_cast<long long>(r.outsideTa()), r.prevInvoke, r.afterInvoke, r.recordCount);
    for (size_t i = 0; i < r.recordCount; ++i) {
        fputc(',', csv_);
        csvField(csv_, r.records[i].nameView());
        fprintf(csv_, ",%u,%u", i == 0 ? 0u : r.records[i].step, r.records[i].timeMs);
    }
    for (size_t i = r.recordCount; i < kMaxRecords; ++i) {
        fputs(",,,", csv_);
    }
    fputc('\n', csv_);
}

bool openCsv(const std::string &path, std::vector<FileId> *keep, FILE **csv, FILE *err) {
    bool created = false;
    std::string why;
    const int fd = openOutput(path, *keep, &created, &why);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        keep->push_back(FileId{st.st_dev, st.st_ino, "the CSV file"});
    }
    *csv = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (*csv == nullptr) {
        if (fd >= 0) {
            why = strerror(errno);
            close(fd);
        }
        fprintf(err, "varnok-profile: cannot write %s: %s\n", visible(path).c_str(), why.c_str());
        return false;
    }
    writeCsvHeader(*csv);
    return true;
}

} // namespace vp
