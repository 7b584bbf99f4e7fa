// SPDX-License-Identifier: BSD-2-Clause
#include "messages.h"

#include <stdio.h>

#include "kit.h"
#include "varnok.h"
#include "varnok_build_id.h"

namespace vt {
namespace {

// Lower-case digits without padding: 0 gives "0x0" and 0xFFFF0006 gives "0xffff0006", whose 10
// characters and terminator fit the buffer.
std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "0x%x", v);
    return s;
}

std::string u(uint32_t v) { return std::to_string(v); }

} // namespace

std::string Banner() {
    // The build date, time and commit come from the build id header, so this text changes with the
    // build. The blank after the newline is part of the banner and lands in front of whatever is
    // printed next.
    return std::string("[version] VARNOK VARNOK-01.00.20180622 ") + varnok::kBuildDate + " " +
           varnok::kBuildTime + " git commit " + varnok::kGitCommit + " \n ";
}

std::string LevelBanner(int32_t level) {
    return "\n===========[VARNOK]======================\n Now debug level is " + std::to_string(level) +
           " \n 0 : none\n 1 : redirect to UART\n 2 : redirect to " + kProfileFile +
           "\n=========================================\n\n";
}

// No newline at the end, so the next text printed continues on the same line.
std::string LevelWarning(int32_t level) { return "we don't support this log level " + std::to_string(level); }

std::string LevelWarningAt(int32_t level) {
    // Negative levels warn too: -1 and 3 both give the text, ending in "-1" and "3".
    return level == 0 || level == 1 || level == 2 ? "" : LevelWarning(level);
}

std::string UuidFileMissing() {
    return std::string("[ChooseCorrectTA_Init]: open file ") + kUuidFile +
           " fail! goto error handle (use default UUID)....\n";
}

std::string CommandFailed(uint32_t code) { return "TEEC_InvokeCommand fialed " + hex(code) + " \n"; }
// Built on CommandFailed, as is the next one, so a change to the shared wording reaches all three.
// The UnlockEx text stands apart because its function name sits before the code.
std::string DecryptCommandFailed(uint32_t code) { return "[DecryptAddCodecPattern]: " + CommandFailed(code); }
std::string SetInfoCommandFailed(uint32_t code) { return "[SetOpTeeSVPInfo]: " + CommandFailed(code); }
std::string UnlockExCommandFailed(uint32_t code) {
    return "TEEC_InvokeCommand fialed (UnLockAVBufferEx) " + hex(code) + " \n";
}

std::string SvpInfoLine(uint32_t pipeline, uint32_t stream, uint32_t xc) {
    return "[SetOpTeeSVPInfo] pipelineID : " + u(pipeline) + "  streamID " + u(stream) + "  xcID " + u(xc) +
           "  ";
}

std::string NotMapped(uint32_t phys) {
    return "[DecryptAddCodecPattern]: physical address " + hex(phys) + " is not mapped \n";
}

std::string SizeOverflows(uint32_t length, uint32_t extra) {
    return "[DecryptAddCodecPattern]: buffer size overflows, length " + u(length) + " extra " + u(extra) +
           " \n";
}

std::string HandleSizeInvalid(uint32_t size) {
    return "[ERROR] version of svp handle is invalid, the current handle size is = " + u(size) +
           ", require size = " + u(VARNOK_SVP_HANDLE_SIZE) + "\n";
}

std::string ReportClientLine(const ReportFigures &f) {
    // The head ends in an open bracket, which the literal after ms closes: ms 5 and length 100
    // start "  ===== [CA][5] length(100)".
    return kReportHead + u(f.ms) + "] length(" + u(f.length) + ") through(" + u(f.through) +
           ")/ms peak_count(" + u(f.peakCount) + ") max_peak(" + u(f.maxPeak) + ") max_TA_peak(" +
           u(f.maxTaPeak) + ") peak_avg(" + u(f.peakAvg) + ") avg(" + u(f.avg) + ") total_avg(" +
           u(f.totalAvg) + ")\n";
}

std::string ReportTaLine(uint32_t span, uint32_t clientShare, uint32_t start, uint32_t end) {
    // Opens with [TA][ rather than kReportHead, so ReportsIn does not count this line as a second
    // report.
    return "  ===== [TA][" + u(span) + "]  CA-TA [" + u(clientShare) + "] prevInvoke " + u(start) +
           " afterInvoke " + u(end) + "\n";
}

std::string RecordText(const std::string &name, uint32_t delta, uint32_t time) {
    // For example, "dec", 3 and 120 give "[dec:3(120)]".
    return "[" + name + ":" + u(delta) + "(" + u(time) + ")]";
}

size_t ReportsIn(const std::string &text) {
    size_t n = 0;
    // Searching on from at + 1 keeps the same head from being found again. Only heads are matched,
    // so a report cut off after its head still counts, and an empty text gives 0.
    for (size_t at = text.find(kReportHead); at != std::string::npos; at = text.find(kReportHead, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace vt
