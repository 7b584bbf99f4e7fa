/* SPDX-License-Identifier: BSD-2-Clause */
// The parts of varnok-doctor: the names and causes of answers
// (causes.cpp), how results are said (report.cpp), the checks by group
// (checks_driver.cpp, checks_supplicant.cpp, checks_files.cpp,
// checks_tee.cpp, what they share in checks_common.cpp) and the command
// line (doctor.cpp).
#ifndef VARNOK_DOCTOR_INTERNAL_H
#define VARNOK_DOCTOR_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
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
// What to do about it, one line.
std::string remedyOf(Call call, TEEC_Result result, uint32_t origin, const TEEC_UUID &uuid);

// --- text (report.cpp) -------------------------------------------------------

// printf-style, so that the compiler checks every call's arguments.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string resultText(TEEC_Result result);
std::string originText(uint32_t origin);
std::string uuidText(const TEEC_UUID &u);
std::string fileForm(const TEEC_UUID &u); // as the UUID file takes it, 8-4-4-16
// The first line as read, in quotes, bytes that would not show escaped.
std::string lineText(const char (&line)[varnok::kLineSize]);
std::string nameText(const char *name);
// Text from outside (a process's program, a tree's account names): bytes
// that would not show, or would make the output lie, escaped as \xNN.
std::string outside(const std::string &text);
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

// The lines of the checks and the summary, as text or JSON. In the child
// that makes the live TEE checks, lines are relayed to the parent instead,
// as records on a pipe, so that the parent says them and keeps every one
// that came before the child was ended.
class Report {
  public:
    Report(FILE *out, bool json) : out_(out), json_(json) {}

    // remedy: what to do about a FAIL or a warning, one line.
    void line(Status status, const char *check, const std::string &found, const std::string &remedy = "",
              const Answer &answer = Answer{});
    int finish();

    void relayTo(int fd) { relay_ = fd; }
    // In the child: the check that is about to call the TEE.
    void begin(const char *check);
    // In the parent: one record from the child. *begun is the check begun
    // and not yet finished, or ""; *done the check of a line, or "".
    void replay(const std::string &record, std::string *begun, std::string *done);

  private:
    void send(const std::string &record) const;

    FILE *out_;
    bool json_;
    int relay_ = -1;
    int counts_[4] = {0, 0, 0, 0};
    std::string failed_;
};

// --- the checks (checks_*.cpp) ------------------------------------------------

// Why a file the library takes as missing could not be opened, or "" when
// it is simply not there.
std::string openFault(const std::string &path);
// The non-empty parts of text between separators.
std::vector<std::string> split(const std::string &text, char separator);

// What a trusted application's file is, by its signed header.
enum class TaDigest {
    None,      // not looked at, or faulty
    Matches,   // the sizes add up and the SHA-256 digest matches
    NotSha256, // another digest algorithm: not checked
    NeedsKeys, // subkey-signed: the digest chain needs the keys
    Unchecked, // no SHA-256 in this build
};
struct TaLook {
    std::string fault; // "" when the file can be loaded
    const char *kind = "";
    TaDigest digest = TaDigest::None;
    uint32_t algo = 0;
    bool shortOrEmpty = false; // empty, or shorter than its header says
    bool damaged = false;      // a header that does not fit the file, or a digest that does not match
};
TaLook lookAtTa(const std::string &path, const struct stat &st);

struct Options {
    const char *root = nullptr;
    double timeout = 5;         // seconds the live TEE checks may take
    const char *user = nullptr; // whose access to the client node is checked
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

enum class Node { Absent, Device, Other, Unknown };

struct NodeSeen {
    std::string name;
    Node node;
    int err; // of the look, when it failed otherwise than ENOENT
};

struct Accounts;
// Who is asked about: a uid and the groups it holds.
struct Who {
    std::string name; // for the remedy
    std::string text; // for the line
    uid_t uid;
    std::vector<gid_t> groups;
    bool holds(gid_t gid) const { return std::find(groups.begin(), groups.end(), gid) != groups.end(); }
};
struct Seen;
struct Installed;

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
    // How the library reads a file's first line; fault: why it takes the
    // file as missing ("" when it simply is not there).
    struct Line {
        varnok::FirstLine read;
        std::string fault;
    };
    Line readLine(const char *file, char (&line)[varnok::kLineSize]) const;
    int statOf(const char *file, struct stat *st) const;
    std::string longLine(const char *file, size_t max) const;

    void checkDriver();
    std::vector<NodeSeen> lookAtNodes(std::string *tried) const;
    std::string standInText() const;
    void reportNoNode(const std::string &tried, const std::string &standIn);
    void checkAccess();
    bool openAccounts(Accounts *accounts, std::string *fault) const;
    bool namedUser(const Accounts &accounts, Who *who) const;
    bool resolveTreeUser(Who *who) const;
    std::string clientNode(struct stat *st) const;
    void checkSupplicant();
    bool otherSupplicant(const Seen &seen, const std::vector<Installed> &installed,
                         const std::string &folders);
    void checkUuidFile();
    bool familiarLine(const char *file, const char (&line)[varnok::kLineSize], const char *rejected);
    void checkTaFile();
    bool taCandidate(const std::string &file, const std::string &canonical, size_t which);
    void checkTee();
    void teeChecks();
    void relay(int fd, bool *timedOut, std::string *begun, std::vector<std::string> *done);
    void reportBlocked(const std::string &check, bool begun, bool timedOut, int status);
    // How the child ended in a check: begun or never made, by the deadline
    // or otherwise; within says it, inside names the call.
    struct Ended {
        bool begun;
        bool timedOut;
        std::string within;
        std::string inside;
    };
    std::string notMade() const;
    void blockedContext(const Ended &e);
    void blockedSession(const Ended &e);
    void blockedUnlock(const Ended &e);
    void checkLevelFile();
    std::string profileState(Status *status, std::string *remedy) const;

    // What the session's answer may be about.
    std::string teeCause(TEEC_Result result, uint32_t origin) const;
    std::string teeRemedy(TEEC_Result result, uint32_t origin) const;

    const Setup &setup_;
    const Options &options_;
    Report &report_;
    bool haveUuid_ = false;
    std::string accessRemedy_;  // when the access check failed
    bool haveIntended_ = false; // the UUID file holds a UUID in another form
    TEEC_UUID intended_{};
    struct TaSeen {
        std::string file; // "" when none was found
        TaLook look;
    } ta_;
    long supplicantPid_ = 0;
    TEEC_UUID uuid_{};
    int rootFd_;                   // --root's folder, -1 live
    mutable std::vector<int> fds_; // what resolved paths under --root name
};

} // namespace doctor

#endif
