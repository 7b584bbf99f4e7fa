/* SPDX-License-Identifier: BSD-2-Clause */
// The parts of varnok-doctor: the names and causes of answers
// (causes.cpp), how results are said (report.cpp), the checks
// (checks.cpp) and the command line (doctor.cpp).
#ifndef VARNOK_DOCTOR_INTERNAL_H
#define VARNOK_DOCTOR_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" {
#include "tee_client_api.h"
}

#include "doctor.h"
#include "varnok_files.h"

namespace doctor {

// --- names and causes (causes.cpp) -----------------------------------------

enum class Call { Init, Open, Invoke };
constexpr uint32_t kAnyOrigin = 0; // no origin is 0: matches whatever came

const char *resultName(uint32_t result); // nullptr: not a known result
const char *originName(uint32_t origin);
const char *causeOf(Call call, TEEC_Result result, uint32_t origin);

// --- text (report.cpp) -------------------------------------------------------

// printf-style, so that the compiler checks every call's arguments.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string resultText(TEEC_Result result);
std::string originText(uint32_t origin);
std::string uuidText(const TEEC_UUID &u);
// The first line as read, in quotes, bytes that would not show escaped.
std::string lineText(const char (&line)[varnok::kLineSize]);
std::string nameText(const char *name);
std::string jsonString(const std::string &s);

// --- results -----------------------------------------------------------------

enum class Status { Ok, Warn, Fail, Skip };

struct Answer {
    bool given;
    TEEC_Result result;
    bool hasOrigin;
    uint32_t origin;
};

const char *statusText(Status s);

class Report {
  public:
    Report(FILE *out, bool json) : out_(out), json_(json) {}

    void line(Status status, const char *check, const std::string &found, const Answer &answer = Answer{}) {
        ++counts_[static_cast<int>(status)];
        if (status == Status::Fail) {
            failed_ += (failed_.empty() ? "" : ", ") + std::string(check);
        }
        if (!json_) {
            fprintf(out_, "%-4s  %-10s  %s\n", statusText(status), check, found.c_str());
            return;
        }
        std::string j = "{\"status\":" + jsonString(statusText(status)) + ",\"check\":" + jsonString(check) +
                        ",\"found\":" + jsonString(found);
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

    int finish() {
        const int failed = counts_[static_cast<int>(Status::Fail)];
        const int exitStatus = failed != 0 ? 1 : 0;
        if (json_) {
            fprintf(out_,
                    "{\"check\":\"summary\",\"ok\":%d,\"warn\":%d,\"fail\":%d,\"skip\":%d,\"exit\":%d}\n",
                    counts_[0], counts_[1], counts_[2], counts_[3], exitStatus);
        } else {
            fprintf(out_, "summary: %d FAIL%s%s%s, %d warn, %d ok, %d skip\n", failed,
                    failed != 0 ? " (" : "", failed_.c_str(), failed != 0 ? ")" : "", counts_[1], counts_[0],
                    counts_[3]);
        }
        fflush(out_);
        return exitStatus;
    }

  private:
    FILE *out_;
    bool json_;
    int counts_[4] = {0, 0, 0, 0};
    std::string failed_;
};

// --- the checks (checks.cpp) ---------------------------------------------------

// Why a file the library takes as missing could not be opened, or "" when
// it is simply not there.
std::string openFault(const std::string &path);
// The non-empty parts of text between separators.
std::vector<std::string> split(const std::string &text, char separator);

struct Options {
    const char *root = nullptr;
    bool json = false;
    bool unlock = false;
    bool help = false;
};

// Where a device path lies on this machine: a path to hand to the usual
// calls, or the error its resolution met (ENOENT: it is not there).
struct Place {
    std::string path;
    int err;
};

class Doctor {
  public:
    Doctor(const Setup &setup, const Options &options, Report &report, int rootFd)
        : setup_(setup), options_(options), report_(report), rootFd_(rootFd) {}
    ~Doctor();
    Doctor(const Doctor &) = delete;
    Doctor &operator=(const Doctor &) = delete;
    void run();

  private:
    Place place(const char *path, bool followLast = true) const;
    std::string keep(int fd) const;
    bool offline() const { return options_.root != nullptr; }
    varnok::FirstLine readLine(const char *file, char (&line)[varnok::kLineSize], std::string *fault) const;
    int statOf(const char *file, struct stat *st) const;

    void checkDriver();
    std::string standInText() const;
    void reportNoNode(const std::string &tried, const std::string &standIn);
    void checkSupplicant();
    void checkUuidFile();
    void checkTaFile();
    void checkSession();
    void checkLevelFile();
    std::string profileState(Status *status) const;

    const Setup &setup_;
    const Options &options_;
    Report &report_;
    bool haveUuid_ = false;
    TEEC_UUID uuid_{};
    int rootFd_;                   // --root's folder, -1 live
    mutable std::vector<int> fds_; // what resolved paths under --root name
};

} // namespace doctor

#endif
