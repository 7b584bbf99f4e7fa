/* SPDX-License-Identifier: BSD-2-Clause */
// The library's console texts, each written once: what the suites, the
// fault sweep, the soak and the fuzz targets expect the library to print.
// Letter for letter as the library prints them, typos, blanks and missing
// newlines included: a change to a message is one edit in the library and
// one here. Which text comes when is for each test to say.
#ifndef VARNOK_TESTS_MESSAGES_H
#define VARNOK_TESTS_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vt {

// The banner printed before the first session opens.
std::string Banner();

// The announcement of a debug level read from the level file, with the
// help text of the levels.
std::string LevelBanner(int32_t level);
// What a profiled request says of a level other than 1 and 2.
std::string LevelWarning(int32_t level);
// The same, for the models that follow a level: "" for 0, 1 and 2 (level 0
// profiles nothing, so it never warns).
std::string LevelWarningAt(int32_t level);

inline const std::string kLockLine = "Lock av buffe(svp don't need implement in optee \n";
inline const std::string kUnlockLine = "....... unlock av buffer\n";
inline const std::string kFreeContext = "Free OPTEE Context .....\n";
// An unlock that worked: the line, then the session closed.
inline const std::string kUnlocked = kUnlockLine + kFreeContext;

// No session could be opened, as each function says it.
inline const std::string kDecryptSelectFailed = "[DecryptAddCodecPattern]: ChooseCorrectTA_Init failed \n";
inline const std::string kUnlockSelectFailed = "[UnLockAVBuffer]: ChooseCorrectTA_Init failed\n";
inline const std::string kSetInfoSelectFailed = "[SetOpTeeSVPInfo]: ChooseCorrectTA_Init failed \n";
inline const std::string kOpteeInitFailed = "[ERROR] Failed to initialize OPTEE system\n";

// The UUID file: missing (the default UUID is taken), or not a UUID.
std::string UuidFileMissing();
inline const std::string kUuidRejected = "[ChooseCorrectTA_Init]: string2Uuid returns error!";

// A command the TEE answered with code: 265 and 254, 258, 259, 254 by handle.
std::string CommandFailed(uint32_t code);
std::string DecryptCommandFailed(uint32_t code);
std::string SetInfoCommandFailed(uint32_t code);
std::string UnlockExCommandFailed(uint32_t code);

// The stream information, shown once per process.
std::string SvpInfoLine(uint32_t pipeline, uint32_t stream, uint32_t xc);

// Requests refused before the TEE is asked.
inline const std::string kNullPass = "pstTeePassInfo is NULL \n";
std::string NotMapped(uint32_t phys);
std::string SizeOverflows(uint32_t length, uint32_t extra);
inline const std::string kNullHandle = "[ERROR] Secure SVP handle is NULL";
std::string HandleSizeInvalid(uint32_t size);

// A profile report: the client's line, the trusted application's line and
// the records, each "[name:delta(time)]", ended by a newline.
struct ReportFigures {
    uint32_t ms, length, through, peakCount, maxPeak, maxTaPeak, peakAvg, avg, totalAvg;
};
inline const std::string kReportHead = "  ===== [CA][";
std::string ReportClientLine(const ReportFigures &f);
std::string ReportTaLine(uint32_t span, uint32_t clientShare, uint32_t start, uint32_t end);
std::string RecordText(const std::string &name, uint32_t delta, uint32_t time);
// How many reports a text holds.
size_t ReportsIn(const std::string &text);

} // namespace vt

#endif
